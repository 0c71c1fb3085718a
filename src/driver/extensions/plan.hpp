#pragma once

// What an inspection, install or update would do, as a record and as the
// lines the `extension` command prints.

#include <filesystem>
#include <string>
#include <string_view>

#include "driver/extensions/archive.hpp"
#include "driver/extensions/catalog.hpp"
#include "driver/extensions/formats.hpp"

namespace quv::extensions {

enum class PlanSource { cli_inspect, cli_install, cli_update, mcp_install };

// `confirmed` is the install tool's confirmation flag; the command's
// sources ignore it.
ExtensionPlan build_install_plan(const std::filesystem::path& root, const ExtensionManifest& manifest,
                                 const InstallDecision& decision, const ArchiveInspection& inspection,
                                 PlanSource source, bool confirmed = false);

// The plan as the command's text, ending "Preview complete; no extension
// state was changed.\n".
std::string write_plan_text(const ExtensionPlan& plan);

}  // namespace quv::extensions
