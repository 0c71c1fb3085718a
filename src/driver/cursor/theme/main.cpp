// quv-theme-encode <theme.json> <out>: packs a theme written as JSON into
// its artifact, read back and validated before it is kept. An <out> ending
// in ".cpp" gets the artifact as the C++ array the program builds in (the
// built-in theme); any other name the artifact itself (tests' fixtures).

#include <boost/json/parse.hpp>

#include <cstdio>
#include <string>
#include <string_view>

#include "base/fs.hpp"
#include "driver/cursor/theme/theme.hpp"

int main(int argc, char** argv) {
  namespace theme = quv::cursor::theme;
  if (argc != 3) {
    std::fputs("usage: quv-theme-encode <theme.json> <out.quv-theme>\n", stderr);
    return 64;
  }
  const auto fault = [](const std::string& message) {
    std::fprintf(stderr, "quv-theme-encode: %s\n", message.c_str());
    return 1;
  };
  auto source = velmoran::fs::read_file(argv[1]);
  if (!source) return fault(source.error().full());
  if (!*source) return fault(std::string(argv[1]) + " does not exist");
  boost::system::error_code ec;
  const auto value = boost::json::parse(**source, ec);
  if (ec) return fault(std::string(argv[1]) + " is not JSON: " + ec.message());
  auto parsed = theme::theme_from_json(value, **source);
  if (!parsed) return fault(parsed.error().full());
  const auto artifact = theme::write_theme_artifact(*parsed);
  if (auto back = theme::read_theme_artifact(artifact); !back) return fault(back.error().full());
  std::string out(reinterpret_cast<const char*>(artifact.data()), artifact.size());
  if (std::string_view(argv[2]).ends_with(".cpp")) {
    std::string source = "#include <cstddef>\n\nnamespace quv::cursor::overlay {\n\nextern const unsigned char kDefaultThemeArtifact[];\nextern const std::size_t kDefaultThemeArtifactSize;\nconst unsigned char kDefaultThemeArtifact[] = {";
    for (std::size_t i = 0; i < artifact.size(); ++i) {
      source += (i % 24 == 0 ? "\n" : "") + std::to_string(artifact[i]) + ",";
    }
    source += "\n};\nconst std::size_t kDefaultThemeArtifactSize = " + std::to_string(artifact.size()) + ";\n\n}\n";
    out = std::move(source);
  }
  if (auto written = velmoran::fs::write_file_atomically(argv[2], out); !written) return fault(written.error().full());
  return 0;
}
