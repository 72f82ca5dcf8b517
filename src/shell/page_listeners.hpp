#pragma once
// The page listeners the core must know of. A page's event stream delivers every event whether it
// listens or not; a listener whose presence changes what the core does (the main window's close
// request, which goes to a page that guards it instead of closing the window) is also registered
// with the event plugin's "listen" {event}, which answers an id, and dropped with "unlisten"
// {event, eventId}. A window holds a bounded number of registrations at once; "listen" beyond it is
// refused with a clear text. Safe from any thread.
#include <string>

namespace qv::shell {

class App;

// True while a page of `window` has a registered listener for `event`.
bool page_listens(const App& app, const std::string& window, const std::string& event);

// Drops every registration of `window`: a page loaded in its place starts with none, so one that
// the page it replaced never ended (it was reloaded or left by a load) no longer counts.
void forget_page_listeners(const App& app, const std::string& window);

}  // namespace qv::shell
