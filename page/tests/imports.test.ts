// The page's modules import one another without a circle: a module never waits, through
// others, on itself, so each can be read and tested from its own imports down.
import { describe, expect, test } from 'vitest';

// Every source of the page as text, keyed by its path ("../src/state.svelte.ts").
const SOURCES = import.meta.glob('../src/**/*.{ts,svelte}', { query: '?raw', import: 'default', eager: true }) as Record<
  string,
  string
>;

/** `specifier` resolved against the folder of `from`, both "/"-separated. */
function joined(from: string, specifier: string): string {
  const parts = from.split('/').slice(0, -1);
  for (const part of specifier.split('/')) {
    if (part === '..') parts.pop();
    else if (part !== '.') parts.push(part);
  }
  return parts.join('/');
}

/** Every module specifier in `text`: static imports and re-exports (type-only ones too) and dynamic imports. */
export function specifiers(text: string): string[] {
  const found: string[] = [];
  const patterns = [/\b(?:import|export)\b[^'";]*?\bfrom\s*['"]([^'"]+)['"]/g, /\bimport\s*\(?\s*['"]([^'"]+)['"]/g];
  for (const pattern of patterns) for (const m of text.matchAll(pattern)) found.push(m[1]);
  return found;
}

/** The source a relative specifier names, or null for a package or a file that is not a source. */
function resolveImport(from: string, specifier: string): string | null {
  if (!specifier.startsWith('.')) return null;
  const base = joined(from, specifier.split('?')[0]);
  for (const candidate of [base, `${base}.ts`, `${base}/index.ts`]) if (candidate in SOURCES) return candidate;
  return null;
}

/** The first circle found in the graph, as the list of its modules (the first repeated at the end). */
export function findCircle(graph: Map<string, string[]>): string[] | null {
  const state = new Map<string, 'open' | 'done'>();
  const stack: string[] = [];
  const visit = (node: string): string[] | null => {
    state.set(node, 'open');
    stack.push(node);
    for (const next of graph.get(node) ?? []) {
      if (state.get(next) === 'open') return [...stack.slice(stack.indexOf(next)), next];
      if (!state.has(next)) {
        const circle = visit(next);
        if (circle) return circle;
      }
    }
    stack.pop();
    state.set(node, 'done');
    return null;
  };
  for (const node of graph.keys()) {
    if (state.has(node)) continue;
    const circle = visit(node);
    if (circle) return circle;
  }
  return null;
}

describe('module imports', () => {
  test('the circle finder sees a circle through type-only imports and none in a tree', () => {
    const graph = (edges: Record<string, string[]>) => new Map(Object.entries(edges));
    const deps = (text: string) => specifiers(text);
    expect(deps("import type { A } from './a';\nexport { b } from \"./b\";\nimport './c.css';\nconst d = import('./d');")).toEqual([
      './a',
      './b',
      './c.css',
      './d',
    ]);
    expect(findCircle(graph({ a: ['b'], b: ['c'], c: ['a'] }))).toEqual(['a', 'b', 'c', 'a']);
    expect(findCircle(graph({ a: ['b', 'c'], b: ['c'], c: [] }))).toBeNull();
  });

  test('no module of the page imports itself through others', () => {
    const graph = new Map<string, string[]>();
    for (const [file, text] of Object.entries(SOURCES)) {
      const targets = specifiers(text)
        .map((specifier) => resolveImport(file, specifier))
        .filter((t): t is string => t !== null);
      graph.set(file, targets);
    }
    // The walk reaches the modules that matter: the store, the decisions it uses, the screens.
    expect(graph.get('../src/state.svelte.ts')).toContain('../src/decisions.ts');
    expect(graph.get('../src/screens/ApiKeys.svelte')).toContain('../src/providers.ts');
    expect(findCircle(graph)).toBeNull();
  });
});
