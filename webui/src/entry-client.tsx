import { StrictMode } from 'react';
import { hydrateRoot } from 'react-dom/client';
import { BrowserRouter } from 'react-router-dom';
import { App } from '@/App';
import { routeOfLocation } from '@/routes';
import '@/globals.css';

const route = routeOfLocation(window.location.pathname);
if (route !== window.location.pathname) {
  window.history.replaceState(window.history.state, '', route + window.location.search + window.location.hash);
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
