import { StrictMode } from 'react';
import { renderToString } from 'react-dom/server';
import { StaticRouter } from 'react-router';
import { App, preloadAllRoutes } from '@/App';

// The first render of `url`, as the exported page carries it before its scripts run. The pages'
// own files must have been loaded first (`loadPages`).
export function render(url: string): string {
  return renderToString(
    <StrictMode>
      <StaticRouter location={url}>
        <App />
      </StaticRouter>
    </StrictMode>,
  );
}

export const loadPages = preloadAllRoutes;

export { EXPORTED_ROUTES } from '@/routes';
export { PRE_PAINT_THEME_SCRIPT } from '@/lib/theme';
export { FIRST_READS_SCRIPT } from '@/services/headReads';
export { DOCUMENT_TITLE, NOT_FOUND_STYLE, NOT_FOUND_TITLE } from '@/pages/NotFoundPage';
