// @vitest-environment node
// No module of the web UI imports itself through others: a circle makes the order in which modules
// start depend on which one a page happens to load first, and hides which layer owns a type.
import { describe, expect, it } from 'vitest';

const SOURCES = import.meta.glob<string>(['/src/**/*.{ts,tsx}', '!/src/**/*.test.{ts,tsx}'], {
  query: '?raw',
  import: 'default',
  eager: true,
});

const IMPORT = /(?:^|\n)\s*(?:import|export)\s(?:[^'";]*?\sfrom\s)?\s*['"]([^'"]+)['"]/g;

// The module a specifier names, as a key of SOURCES; outside packages are none.
function resolve(from: string, spec: string): string | null {
  let base: string;
  if (spec.startsWith('@/')) base = '/src/' + spec.slice(2);
  else if (spec.startsWith('.')) {
    const parts = from.split('/').slice(0, -1);
    for (const p of spec.split('/')) {
      if (p === '..') parts.pop();
      else if (p !== '.') parts.push(p);
    }
    base = parts.join('/');
  } else return null;
  for (const candidate of [base, `${base}.ts`, `${base}.tsx`, `${base}/index.ts`, `${base}/index.tsx`])
    if (candidate in SOURCES) return candidate;
  return null;
}

function importsOf(text: string, from: string): string[] {
  const found = new Set<string>();
  for (const m of text.matchAll(IMPORT)) {
    const target = resolve(from, m[1] ?? '');
    if (target) found.add(target);
  }
  return [...found];
}

// Every circle found by a depth-first walk, each as the path that closes it.
function circles(graph: Map<string, string[]>): string[] {
  const state = new Map<string, 'open' | 'done'>();
  const found: string[] = [];
  const stack: string[] = [];
  const visit = (node: string) => {
    state.set(node, 'open');
    stack.push(node);
    for (const next of graph.get(node) ?? []) {
      if (state.get(next) === 'open') found.push([...stack.slice(stack.indexOf(next)), next].join(' -> '));
      else if (!state.has(next)) visit(next);
    }
    stack.pop();
    state.set(node, 'done');
  };
  for (const node of graph.keys()) if (!state.has(node)) visit(node);
  return found;
}

describe('module imports', () => {
  it('the reader sees plain, type-only, re-exported and relative imports', () => {
    const files = ['/src/services/summaryModelService.ts', '/src/lib/translation.ts'];
    for (const f of files) expect(f in SOURCES).toBe(true);
    expect(importsOf("import type { A } from '@/lib/translation';\nexport { b } from './c';", '/src/lib/x.ts')).toEqual([
      '/src/lib/translation.ts',
    ]);
    expect(importsOf("export type { E } from '../services/builtinAiService';", '/src/lib/x.ts')).toEqual([
      '/src/services/builtinAiService.ts',
    ]);
    expect(circles(new Map([['a', ['b']], ['b', ['a']]]))).toEqual(['a -> b -> a']);
  });

  it('form no circle', () => {
    const graph = new Map(Object.entries(SOURCES).map(([file, text]) => [file, importsOf(text, file)]));
    expect(graph.size).toBeGreaterThan(100);
    expect(circles(graph)).toEqual([]);
  });
});
