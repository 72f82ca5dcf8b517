// The page bridge: the object every page finds as window.__QUORVANTELIX_INTERNALS__, with
// invoke(cmd, args) -> Promise, listen(event, handler) -> Promise<unlisten>, emit(event, payload)
// and convertFileSrc(path). Handlers receive { event, payload }.
#include <fmt/format.h>

#include "shell/front_door.hpp"

namespace qv::shell {
namespace {

// Pasted into both scripts as a format argument, so its braces stay single while the templates
// around it double theirs. It needs `invoke` and `ready` from the surrounding script. A Map
// iterates in insertion order, so handlers run in the order they registered, and one that throws
// is logged without stopping the rest.
constexpr const char* COMMON = R"JS(
  const handlers = new Map();
  let nextId = 1;
  const dispatch = (event, payload) => {
    for (const [, h] of handlers) {
      if (h.event === event) {
        try { h.handler({ event, payload }); } catch (e) { console.error(e); }
      }
    }
  };
  const listen = async (event, handler) => {
    await ready;
    const id = nextId++;
    handlers.set(id, { event, handler });
    return () => { handlers.delete(id); };
  };
  const emit = (event, payload) => invoke('plugin:event|emit', { event, payload: payload === undefined ? null : payload });
)JS";

}  // namespace

// Absent `args` are sent as {}, an empty answer reads as null, and text that is not JSON is passed
// on as a string. A status outside 200-299 throws that value, so the promise rejects with it.
// Encoding keeps a name in one path segment: `plugin:event|emit` becomes
// /ipc/plugin%3Aevent%7Cemit. The stream's onmessage gets only messages without an event type, so
// the event's name travels inside the JSON.
std::string headless_bridge_script() {
    return fmt::format(R"JS((() => {{
  if (window.__QUORVANTELIX_INTERNALS__) return;
  const invoke = async (cmd, args) => {{
    const response = await fetch('/ipc/' + encodeURIComponent(cmd), {{
      method: 'POST',
      credentials: 'same-origin',
      headers: {{ 'Content-Type': 'application/json' }},
      body: JSON.stringify(args === undefined ? {{}} : args),
    }});
    const text = await response.text();
    let value = null;
    try {{ value = text.length ? JSON.parse(text) : null; }} catch (err) {{ value = text; }}
    if (response.ok) return value;
    throw value;
  }};
  const source = new EventSource('/events');
  // A listener is live once the stream is open: events emitted after listen() resolves arrive.
  const ready = new Promise((resolve) => source.addEventListener('open', resolve, {{ once: true }}));
{}
  source.onmessage = (m) => {{
    try {{ const e = JSON.parse(m.data); dispatch(e.event, e.payload); }} catch (err) {{ console.error(err); }}
  }};
  const convertFileSrc = (path) => '/asset/' + encodeURIComponent(path);
  Object.defineProperty(window, '__QUORVANTELIX_INTERNALS__', {{
    value: Object.freeze({{ invoke, listen, emit, convertFileSrc }}),
  }});
}})();
)JS",
                       COMMON);
}

// Opens no event stream: `ready` is resolved from the start, and `__dispatch` is exposed so that
// events can be handed in from outside the script.
std::string window_bridge_script(const std::string& secret, const std::string& file_origin,
                                 const std::string& file_token) {
    // The arguments fill the placeholders in order and unescaped, so secret, origin and token must
    // hold no quote, backslash or line break, and the token must be valid in a query as it stands.
    return fmt::format(R"JS((() => {{
  if (window.__QUORVANTELIX_INTERNALS__) return;
  const port = window.webkit.messageHandlers.quorvantelix;
  const ready = Promise.resolve();
  const secret = '{}';
  const invoke = async (cmd, args) => {{
    // Sent as text so the payload's key order reaches the core unchanged.
    const answer = await port.postMessage(JSON.stringify({{ secret, cmd, args: args === undefined ? {{}} : args }}));
    const reply = JSON.parse(answer);
    if (reply.ok) return reply.value;
    throw reply.value;
  }};
{}
  // Local files come from the window's loopback file server: its media player loads web addresses
  // only, never the asset scheme.
  const convertFileSrc = (path) => '{}/asset/' + encodeURIComponent(path) + '?token={}';
  Object.defineProperty(window, '__QUORVANTELIX_INTERNALS__', {{
    value: Object.freeze({{ invoke, listen, emit, convertFileSrc, __dispatch: dispatch }}),
  }});
}})();
)JS",
                       secret, COMMON, file_origin, file_token);
}

}  // namespace qv::shell
