#include "driver/browser/click_readback.hpp"

#include <boost/json/object.hpp>

#include "base/async.hpp"
#include "driver/browser/cdp/command.hpp"

namespace quv::browser {

namespace asio = boost::asio;
using boost::json::object;
using boost::json::value;
using engine::ActionEffect;

const std::string_view kElementStateProbe = R"(function() {
  const cut = (v) => (v === null || v === undefined) ? null : String(v).slice(0, 512);
  const attr = (name) => (this.hasAttribute && this.hasAttribute(name)) ? cut(this.getAttribute(name)) : null;
  const flag = (name) => (name in this) ? Boolean(this[name]) : null;
  const doc = this.ownerDocument;
  return {
    ariaPressed: attr('aria-pressed'), ariaSelected: attr('aria-selected'), ariaChecked: attr('aria-checked'),
    ariaExpanded: attr('aria-expanded'), ariaCurrent: attr('aria-current'), ariaDisabled: attr('aria-disabled'),
    disabled: flag('disabled'), checked: flag('checked'),
    value: ('value' in this && this.value !== null && this.value !== undefined) ? cut(this.value) : null,
    innerText: typeof this.innerText === 'string' ? cut(this.innerText) : null,
    href: (doc && doc.location) ? cut(doc.location.href) : null,
  };
})";

asio::awaitable<velmoran::Result<value>> read_dom_element_value(cdp::CdpSocketRef socket, std::string session_id,
                                                                std::string object_id,
                                                                velmoran::time::Clock::Duration timeout) {
  auto reading = cdp::send_cdp_command(
      std::move(socket), "Runtime.callFunctionOn",
      object{{"objectId", std::move(object_id)}, {"functionDeclaration", kElementStateProbe}, {"returnByValue", true}},
      std::move(session_id), timeout);
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(read.error());
  boost::system::error_code ec;
  const value* state = read->find_pointer("/result/value", ec);
  co_return state ? *state : value(nullptr);
}

std::string_view readback_clause(const ClickReadback& outcome) {
  if (!outcome.observed) {
    return "; application effect not verified because semantic target readback was unavailable. Refresh page state "
           "and verify the expected postcondition";
  }
  if (outcome.outside_target) return "; its own handlers changed the page outside the target";
  if (outcome.effect == ActionEffect::confirmed) return "; bounded semantic readback confirmed a target-state change";
  return "; bounded semantic target state remained unchanged; application effect is unverifiable. Refresh page state "
         "and verify the expected postcondition";
}

asio::awaitable<ClickReadback> click_readback(velmoran::time::Clock& clock, cdp::CdpSocketRef socket,
                                              std::string session_id, std::string object_id,
                                              velmoran::Result<value> before) {
  constexpr auto kWindow = std::chrono::milliseconds(400);
  if (!before || !before->is_object()) co_return kReadbackUnavailable;
  const auto start = clock.now();
  while (clock.now() - start < kWindow) {
    auto reading = read_dom_element_value(socket, session_id, object_id, kWindow);
    auto now = co_await std::move(reading);
    if (!now) co_return kReadbackUnavailable;
    if (now->is_object() && *now != *before) co_return kReadbackChanged;
    co_await velmoran::async::sleep(clock, std::chrono::milliseconds(25));
  }
  co_return kReadbackUnchanged;
}

engine::ExecutionRecord dom_click_action_record(const ClickReadback& outcome, InputRoute route, bool foreground) {
  engine::ExecutionRecord r;
  r.effect = outcome.effect;
  r.transport = route == InputRoute::trusted ? engine::ActionTransport::browser_cdp_input_mouse
                                             : engine::ActionTransport::browser_cdp_runtime_function;
  const auto mode = route == InputRoute::trusted && foreground ? engine::ActionDeliveryMode::foreground
                                                              : engine::ActionDeliveryMode::background;
  r.requested_delivery = mode;
  r.actual_delivery = mode;
  if (outcome.observed) {
    std::string text = outcome.outside_target ? "the click's own handlers changed the page outside the target"
                       : outcome.effect == ActionEffect::unverifiable ? "bounded semantic target state remained unchanged"
                                                                      : "bounded semantic target state changed";
    r.evidence.push_back({engine::EvidenceKind::browser_readback, std::move(text)});
  }
  if (outcome.effect == ActionEffect::unverifiable) {
    r.detail = outcome.observed ? "bounded semantic target state remained unchanged; application effect is unverifiable"
                                : "semantic target readback was unavailable";
    r.escalation = engine::RecordEscalation{engine::EscalationStep::refresh_page_state, r.detail};
  }
  return r;
}

}  // namespace quv::browser
