// Checks the built pages (dist/, after `npm run build`) for what the first paint of each page loads:
//   - the icon font is the cut-down one (scripts/icon_font.py), every icon the sources name has its
//     ligature in the shipped file, and the whole symbol font is not shipped;
//   - the formula typesetter (KaTeX: its code, style sheet and fonts) is in none of the files a page
//     loads before its first paint, only in the chunk loaded with the first formula;
//   - the icon font builder fails, naming the place, for an icon the font does not have.
// Prints the size of what each page loads before its first paint.
// Usage: node tests/build/bundle.test.mjs   (pages from $TULOR_PAGES_DIST when set, else dist/)
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";

const here = path.resolve(import.meta.dirname, "../..");
const dist = process.env.TULOR_PAGES_DIST || path.join(here, "dist"); // the pages built elsewhere, when set
const assets = path.join(dist, "assets");
const KB = 1024;

const python = [process.env.TULOR_PYTHON, "/usr/bin/python3", "python3"].find((py) => {
  if (!py) return false;
  return spawnSync(py, ["-c", "import fontTools.subset"], { stdio: "ignore" }).status === 0;
});
assert.ok(python, "no Python with fontTools (python3-fonttools)");

/// The files a page loads before its first paint: its entry script, the chunks it preloads (every
/// static import), its style sheets, and the fonts those style sheets declare.
function firstPaint(page) {
  const html = readFileSync(path.join(dist, page), "utf8");
  const refs = [...html.matchAll(/(?:src|href)="\/assets\/([^"]+)"/g)].map((m) => m[1]);
  const js = refs.filter((f) => f.endsWith(".js"));
  const css = refs.filter((f) => f.endsWith(".css"));
  const fonts = css.flatMap((f) => [...readFileSync(path.join(assets, f), "utf8").matchAll(/url\(\/assets\/([^)]+\.(?:woff2?|ttf))\)/g)].map((m) => m[1]));
  return { js, css, fonts };
}

const size = (f) => statSync(path.join(assets, f)).size;
const read = (f) => readFileSync(path.join(assets, f), "utf8");
const failures = [];
function check(name, fn) {
  try {
    fn();
    console.log(`ok   ${name}`);
  } catch (e) {
    failures.push(name);
    console.log(`FAIL ${name}\n${String(e?.message ?? e).replace(/^/gm, "     ")}`);
  }
}

const pages = { overlay: firstPaint("index.html"), home: firstPaint("home.html") };

for (const [page, load] of Object.entries(pages)) {
  check(`${page}: no formula typesetter before the first paint`, () => {
    for (const f of load.js) assert.ok(!read(f).includes("KaTeX parse error"), `${f} holds KaTeX`);
    for (const f of load.css) assert.ok(!/font-family:\s*KaTeX_/.test(read(f)), `${f} declares the KaTeX fonts`);
    assert.deepEqual(load.fonts.filter((f) => f.startsWith("KaTeX")), []);
  });
  check(`${page}: the icon font is the cut-down one`, () => {
    const icon = [...load.css.flatMap((f) => [...read(f).matchAll(/font-family:\s*["']?Material Symbols[^;]*;[^}]*?url\(\/assets\/([^)]+)\)/g)])].map((m) => m[1]);
    assert.equal(icon.length, 1, `one icon font face, found ${icon.join(", ") || "none"}`);
    assert.ok(size(icon[0]) < 100 * KB, `${icon[0]} is ${(size(icon[0]) / KB).toFixed(0)} KB`);
  });
  const js = load.js.reduce((s, f) => s + size(f), 0);
  const css = load.css.reduce((s, f) => s + size(f), 0);
  console.log(`     ${page} before its first paint: scripts ${(js / KB).toFixed(0)} KB (${load.js.length} files), style sheets ${(css / KB).toFixed(0)} KB`);
}

check("the formula typesetter is shipped as a chunk of its own", () => {
  const chunks = readdirSync(assets).filter((f) => f.endsWith(".js") && read(f).includes("KaTeX parse error"));
  assert.equal(chunks.length, 1, `chunks with KaTeX: ${chunks.join(", ")}`);
  for (const load of Object.values(pages)) assert.ok(!load.js.includes(chunks[0]));
});

check("the whole symbol font is not shipped", () => {
  assert.deepEqual(readdirSync(assets).filter((f) => f.startsWith("material-symbols")), []);
});

check("every icon the sources name has its ligature in the shipped font", () => {
  const font = readdirSync(assets).filter((f) => /^icons-.*\.woff2$/.test(f));
  assert.equal(font.length, 1, `icon fonts: ${font.join(", ")}`);
  const script = [
    "import sys; sys.path.insert(0, sys.argv[1])",
    "import icon_font; from fontTools.ttLib import TTFont",
    "names = icon_font.icon_names(sys.argv[2]); ligs = icon_font.ligatures(TTFont(sys.argv[3]))",
    "print(len(names), len(ligs)); print(' '.join(sorted(n for n in names if n not in ligs)))",
  ].join("\n");
  const [counts, missing] = execFileSync(python, ["-c", script, path.join(here, "scripts"), path.join(here, "src"), path.join(assets, font[0])], { encoding: "utf8" }).split("\n");
  const [names, ligs] = counts.split(" ").map(Number);
  assert.ok(names >= 20, `only ${names} icon names found in the sources`);
  assert.equal(missing, "", `icons without a ligature in ${font[0]}: ${missing}`);
  assert.ok(ligs < names * 2, `${ligs} ligatures for ${names} icons: the font was not cut down`);
});

check("the icon font builder refuses an icon the font does not have, naming where it is used", () => {
  const dir = mkdtempSync(path.join(tmpdir(), "tulor-icons-"));
  try {
    writeFileSync(path.join(dir, "a.tsx"), 'const x = <Icon name="mic" />;\nconst y = { icon: cond ? "check" : "no_such_icon_zz" };\n');
    const font = path.join(here, "node_modules/@fontsource-variable/material-symbols-rounded/files/material-symbols-rounded-latin-fill-normal.woff2");
    const r = spawnSync(python, [path.join(here, "scripts/icon_font.py"), dir, font, path.join(dir, "out.woff2")], { encoding: "utf8" });
    assert.notEqual(r.status, 0);
    assert.match(r.stderr, /no icon for 'no_such_icon_zz' \(a\.tsx:2\)/);
    assert.ok(!readdirSync(dir).includes("out.woff2"), "a font was written anyway");
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

if (failures.length) {
  console.log(`${failures.length} failed`);
  process.exit(1);
}
