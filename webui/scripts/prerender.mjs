// Writes one HTML page per exported route: the client build's page template with the route's first
// render, the font preload and the inline scripts filled in.
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const out = join(root, 'out');
const ssrDir = join(root, '.ssr');
const server = await import(pathToFileURL(join(ssrDir, 'entry-server.js')).href);
const { DOCUMENT_TITLE, NOT_FOUND_STYLE, NOT_FOUND_TITLE } = server;

// The placeholder the shell replaces with a fresh nonce on every response.
const STYLE_NONCE = '__QV_STYLE_NONCE__';

const template = readFileSync(join(out, 'index.html'), 'utf8');
if (!template.includes('<!--qv-head-->') || !template.includes('<!--qv-body-->')) {
  throw new Error('page template lost its placeholders');
}
const staticDir = join(out, '_app', 'static');
const latinFont = readdirSync(staticDir).find((f) => /^source-sans-3-latin-wght-normal.*\.woff2$/.test(f));
if (!latinFont) throw new Error('the Latin subset of the text font is missing from the build');

// A page's own script file and the files it imports (the shell's entry aside), with their styles:
// the exported page asks for them at once instead of after the shell's script has run.
const manifest = JSON.parse(readFileSync(join(out, '_app', 'manifest.json'), 'utf8'));
function pageFiles(source) {
  const scripts = [];
  const styles = [];
  const visit = (key) => {
    const chunk = manifest[key];
    if (!chunk) throw new Error(`the build manifest has no ${key}`);
    if (chunk.isEntry || scripts.includes(chunk.file)) return;
    scripts.push(chunk.file);
    for (const css of chunk.css ?? []) if (!styles.includes(css)) styles.push(css);
    for (const dep of chunk.imports ?? []) visit(dep);
  };
  visit(source);
  return [
    ...styles.map((f) => `<link rel="stylesheet" crossorigin href="/${f}">`),
    ...scripts.map((f) => `<link rel="modulepreload" crossorigin href="/${f}">`),
  ].join('');
}

// The early file (the first screen's reads) runs before the shell's script: module scripts run in
// their order, and it arrives long before the shell's.
const early = manifest['src/entry-early.ts'];
if (!early?.isEntry) throw new Error('the build manifest has no early entry');
const earlyScript = `<script type="module" crossorigin src="/${early.file}"></script>`;

await server.loadPages();
for (const { path, file, page } of server.EXPORTED_ROUTES) {
  const notFound = path === '/404';
  const head = [
    `<title>${notFound ? NOT_FOUND_TITLE : DOCUMENT_TITLE}</title>`,
    notFound ? '<meta name="robots" content="noindex"/>' : '<link rel="icon" href="/favicon.ico" sizes="16x16"/>',
    `<link rel="preload" href="/_app/static/${latinFont}" as="font" type="font/woff2" crossorigin/>`,
    `<script>${server.PRE_PAINT_THEME_SCRIPT}</script>`,
    notFound ? '' : `<script>${server.FIRST_READS_SCRIPT}</script>`,
    notFound ? '' : earlyScript,
    notFound ? `<style nonce="${STYLE_NONCE}">${NOT_FOUND_STYLE}</style>` : '',
    page ? pageFiles(page) : '',
  ].join('');
  const html = template.replace('<!--qv-head-->', head).replace('<!--qv-body-->', server.render(path));
  const target = join(out, file);
  mkdirSync(dirname(target), { recursive: true });
  writeFileSync(target, html);
}
if (existsSync(ssrDir)) rmSync(ssrDir, { recursive: true });
console.log(`prerendered ${server.EXPORTED_ROUTES.length} pages`);
