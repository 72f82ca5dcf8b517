import { StrictMode, useEffect } from 'react';
import { hydrateRoot } from 'react-dom/client';
import { BrowserRouter } from 'react-router-dom';
import { App, preloadRoute } from '@/App';
import { routeOfLocation } from '@/routes';
import { beginMeetingListRead, holdCommandsForFirstScreen } from '@/services/startReads';
import '@/globals.css';

// The page never keeps a launch token in its address: the program takes it out before the page
// loads, and one left here (an address opened some other way) is dropped too.
const params = new URLSearchParams(window.location.search);
const hadToken = params.has('token');
params.delete('token');
const rest = params.toString();
const search = hadToken ? (rest ? `?${rest}` : '') : window.location.search;
const route = routeOfLocation(window.location.pathname);
if (route !== window.location.pathname || hadToken) {
  window.history.replaceState(window.history.state, '', route + search + window.location.hash);
}

// The pre-rendered markup is taken over once the page's own file has run, so the first render here
// matches it; a file that failed to load is fetched again when its page renders.
const root = document.getElementById('root');

// On the home page, whose first screen is the sidebar's list, the other commands wait until the page
// has drawn twice since the markup was taken over (or a second at most): the takeover's own frame, and
// the next one, which has the list when its early read had answered. Other pages' first screens need
// their own commands, which go out at once.
let firstScreenDrawn: () => void = () => undefined;
function FirstScreen() {
  useEffect(() => {
    requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(firstScreenDrawn, 0)));
  }, []);
  return null;
}

if (root) {
  // The sidebar's list (already asked for by the exported page's head script or early file).
  beginMeetingListRead();
  if (route === '/') firstScreenDrawn = holdCommandsForFirstScreen();
  void preloadRoute(route)
    .catch((error: unknown) => console.error('[entry] Failed to load the page:', error))
    .then(() =>
      hydrateRoot(
        root,
        <StrictMode>
          <BrowserRouter>
            <App />
            <FirstScreen />
          </BrowserRouter>
        </StrictMode>,
      ),
    );
}
