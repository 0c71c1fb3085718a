/*
 * Turns the catalog named in the environment into a verified install plan and, when confirmed,
 * carries it out. The catalog is loaded, its archive inspected and the plan built on both kinds of
 * call; an unconfirmed call returns there without installing. The confirmed call repeats that work
 * from the start, since nothing is kept between the two, and then installs from the decision it
 * has just loaded.
 */
#include "driver/extensions/mcp_install.hpp"

#include <cstdlib>

#include "driver/extensions/install.hpp"
#include "driver/extensions/plan.hpp"

namespace quv::extensions {
using velmoran::fail;

Result<ToolAnswer> install_extension_tool(bool confirm) {
  const char* catalog = std::getenv(std::string(kCatalogVariable).c_str());
  // An empty variable counts as unset.
  if (!catalog || !*catalog) return fail("QUV_DRIVER_PERCEPTION_CATALOG must name the reviewed signed catalog at daemon launch");
  auto root = extensions_root();
  if (!root) return std::unexpected(std::move(root.error()));
  InstallOptions options;
  options.catalog = catalog;
  auto decision = load_signed_catalog(options, *root);
  if (!decision) return std::unexpected(std::move(decision.error()));
  auto inspection = inspect_extension_archive(*decision);
  if (!inspection) return std::unexpected(std::move(inspection.error()));
  auto plan = build_install_plan(*root, inspection->manifest, *decision, *inspection, PlanSource::mcp_install, confirm);
  if (!confirm) {
    return ToolAnswer{"Perception extension plan verified. Review the structured plan, then re-call install_extension "
                      "with name=\"perception\" and confirm=true.",
                      std::move(plan)};
  }
  auto active = active_version_path(*root, kPerception.id);
  if (!active) return std::unexpected(std::move(active.error()));
  // This path only makes a first install; an active version is refused rather than replaced. An
  // unconfirmed call returns before this test and still gets its plan.
  if (*active) return fail("perception is already installed; use the CLI extension update command with a reviewed catalog");
  auto installed = install_extension(*root, *decision, false);
  if (!installed) return std::unexpected(std::move(installed.error()));
  // These fields are set only once the install has succeeded, so a returned plan reports a change
  // only when there was one.
  plan.authorization.mutation_performed = true;
  plan.mutation_performed = true;
  plan.installed = true;
  plan.ran = true;
  plan.installed_version = installed->version;
  return ToolAnswer{"Perception extension installed from the verified plan.", std::move(plan)};
}

}  // namespace quv::extensions
