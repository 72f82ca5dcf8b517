import { StrictMode } from 'react';
import { hydrateRoot } from 'react-dom/client';
import { BrowserRouter } from 'react-router-dom';
import { App } from '@/App';
import { routeOfLocation } from '@/routes';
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

const root = document.getElementById('root');
if (root) {
  hydrateRoot(
    root,
    <StrictMode>
      <BrowserRouter>
        <App />
      </BrowserRouter>
    </StrictMode>,
  );
}
