#include "protocol/ask.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace velmoran::protocol {

// As its text would read, so a question reads by one set of rules whatever
// it came from.
Result<Question> read_question_object(const boost::json::object& question) {
  auto doc = json::Document::of(boost::json::value(question));
  if (!doc) return fail(doc.error().message());
  return json::read<Question>(doc->root());
}

}  // namespace velmoran::protocol
