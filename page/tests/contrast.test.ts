// The colour tokens of both themes against WCAG 2.1 AA: text at least 4.5:1, and the
// outlines of fields, tracks and pips (and the focus ring) at least 3:1, on the
// backgrounds they are drawn on. Tinted backgrounds are the token mixed into the page
// background as the style sheets mix them.
import { describe, expect, test } from 'vitest';
import css from '../src/style.css?raw';

type Rgb = [number, number, number];
type Theme = 'light' | 'dark';

function declarations(block: string): Record<string, string> {
  const out: Record<string, string> = {};
  for (const m of block.matchAll(/(--[\w-]+)\s*:\s*([^;]+);/g)) out[m[1]] = m[2].trim();
  return out;
}

const lightBlock = /^:root\s*\{([^}]*)\}/m.exec(css)?.[1] ?? '';
const darkBlock =
  /@media \(prefers-color-scheme: dark\)\s*\{\s*:root\s*\{([^}]*)\}/m.exec(css)?.[1] ?? '';
const TOKENS: Record<Theme, Record<string, string>> = {
  light: declarations(lightBlock),
  dark: { ...declarations(lightBlock), ...declarations(darkBlock) },
};

function hslToRgb(h: number, s: number, l: number): Rgb {
  s /= 100;
  l /= 100;
  const a = s * Math.min(l, 1 - l);
  const f = (n: number) => {
    const k = (n + h / 30) % 12;
    return l - a * Math.max(-1, Math.min(k - 3, 9 - k, 1));
  };
  return [f(0), f(8), f(4)];
}

function colour(theme: Theme, token: string): Rgb {
  const value = TOKENS[theme][token];
  if (value === undefined) throw new Error(`no token ${token} in the ${theme} theme`);
  const ref = /^var\((--[\w-]+)\)$/.exec(value);
  if (ref) return colour(theme, ref[1]);
  const hsl = /^hsl\(\s*([\d.]+)\s+([\d.]+)%\s+([\d.]+)%\s*\)$/.exec(value);
  if (hsl) return hslToRgb(Number(hsl[1]), Number(hsl[2]), Number(hsl[3]));
  throw new Error(`cannot read ${token}: ${value}`);
}

/** `token` at `percent` over `under`, as color-mix(in srgb, token p%, transparent) is drawn. */
const tint = (c: Rgb, percent: number, under: Rgb): Rgb =>
  c.map((v, i) => v * (percent / 100) + under[i] * (1 - percent / 100)) as Rgb;

const linear = (v: number) => (v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
const luminance = ([r, g, b]: Rgb) => 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
function contrast(a: Rgb, b: Rgb): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

/** What is drawn on what: [what, foreground, background, minimum]. */
function table(theme: Theme): Array<[string, Rgb, Rgb, number]> {
  const c = (t: string) => colour(theme, t);
  const page = c('--surface-2');
  const field = c('--surface-3');
  return [
    ['text on the page', c('--text'), page, 4.5],
    ['text on fields and secondary buttons', c('--text'), field, 4.5],
    ['muted text (subtitles, hints) on the page', c('--text-muted'), page, 4.5],
    ['placeholders on fields', c('--text-muted'), field, 4.5],
    ['links on the page', c('--primary'), page, 4.5],
    ['the version badge', c('--primary'), tint(c('--primary'), 7, page), 4.5],
    ['primary button text', c('--primary-text'), c('--primary-fill'), 4.5],
    ['error headings on the page', c('--error'), page, 4.5],
    ['error texts in their box', c('--error'), tint(c('--error'), 9, page), 4.5],
    ['the "Recommended" badge', c('--success'), tint(c('--success'), 10, page), 4.5],
    ['warning texts (retry notice, time-out heading)', c('--warning'), page, 4.5],
    ['text in a warning box', c('--text'), tint(c('--warning'), 14, page), 4.5],
    ['field and track outlines against the page', c('--border-field'), page, 3],
    ['field and track outlines against the field', c('--border-field'), field, 3],
    ['healthy pips', c('--success'), page, 3],
    ['failed pips', c('--error'), page, 3],
    ['pending pips', c('--primary'), page, 3],
    ['the focus ring', c('--primary'), page, 3],
  ];
}

for (const theme of ['light', 'dark'] as const) {
  describe(`contrast (${theme})`, () => {
    test.each(table(theme))('%s', (_what, fg, bg, minimum) => {
      expect(Math.round(contrast(fg, bg) * 100) / 100).toBeGreaterThanOrEqual(minimum);
    });
  });
}

test('the figures of the reading are right', () => {
  // Black on white is 21:1; #767676 on white is the well-known 4.54:1.
  expect(contrast([0, 0, 0], [1, 1, 1])).toBeCloseTo(21, 5);
  expect(contrast([0x76 / 255, 0x76 / 255, 0x76 / 255], [1, 1, 1])).toBeCloseTo(4.54, 2);
});
