/*
 * Checks a rendered image against its stored golden by saving it to a temporary folder and running
 * ImageMagick's compare on the two files, where exit code 0 counts as a match.
 */
#include "ui/testing/golden.hpp"

#include <unistd.h>

#include <cstdlib>

#include "base/proc.hpp"

namespace velmoran::ui::testing {

Result<void> compare_with_golden(const QImage& image, const std::filesystem::path& golden) {
  namespace stdfs = std::filesystem;
  // Only the variable's presence counts, so an empty value also rewrites the golden and skips the
  // comparison.
  if (std::getenv("VELMORAN_UPDATE_GOLDENS")) {
    stdfs::create_directories(golden.parent_path());
    if (!image.save(QString::fromStdString(golden.string()))) return fail("could not write " + golden.string());
    return {};
  }
  const std::string name = golden.stem().string();
  // The process id keeps test programs that run at the same time out of each other's pictures.
  const stdfs::path dir = stdfs::temp_directory_path() / ("velmoran_ui_golden_" + std::to_string(::getpid()));
  stdfs::create_directories(dir);
  const stdfs::path actual = dir / (name + ".png"), diff = dir / (name + "_diff.png");
  if (!image.save(QString::fromStdString(actual.string()))) return fail("could not write " + actual.string());
  auto run = proc::run_capture({"compare", "-metric", "AE", "-fuzz", "2%", golden.string(), actual.string(), diff.string()},
                               std::chrono::seconds(30));
  if (!run) return std::unexpected(run.error());
  if (run->exit_code != 0) {
    return fail(name + ": " + run->output + " pixels differ from the golden; see " + diff.string());
  }
  stdfs::remove_all(dir);
  return {};
}

}  // namespace velmoran::ui::testing
