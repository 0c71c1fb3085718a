/*
 * Prints a value tree as indented text by recursion, one call of put per value. Each call starts
 * where its caller stopped on the line, so a container's opening bracket follows its key directly.
 * Scalars go through the compact Writer and thus read the same in both forms.
 */
#include "base/json_indent.hpp"

#include <boost/json/value.hpp>

#include "base/json.hpp"
#include "base/json_tree.hpp"

namespace velmoran::json {

namespace {

void newline(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

// `depth` is the level of the line v starts on: children go one level deeper and the closing
// bracket returns to it. With {"a":[1]}, the 1 is indented four spaces, its `]` two and the last
// `}` none.
void put(std::string& out, const boost::json::value& v, int depth, KeyOrder order) {
  switch (v.kind()) {
    case boost::json::kind::object: {
      const auto& o = v.get_object();
      if (o.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      const auto member = [&](const boost::json::key_value_pair& m) {
        if (!first) out += ',';
        first = false;
        newline(out, depth + 1);
        append_string(out, m.key());
        out += ": ";
        put(out, m.value(), depth + 1, order);
      };
      if (order == KeyOrder::sorted) {
        for (const auto* m : members_by_key(o)) member(*m);
      } else {
        for (const auto& m : o) member(m);
      }
      newline(out, depth);
      out += '}';
      return;
    }
    case boost::json::kind::array: {
      const auto& a = v.get_array();
      if (a.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : a) {
        if (!first) out += ',';
        first = false;
        newline(out, depth + 1);
        put(out, e, depth + 1, order);
      }
      newline(out, depth);
      out += ']';
      return;
    }
    default: {
      Writer w;
      w.value(v);
      out += w.str();
    }
  }
}

}  // namespace

std::string write_indented(const boost::json::value& v, KeyOrder order) {
  std::string out;
  put(out, v, 0, order);
  return out;
}

}  // namespace velmoran::json
