import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, renameSync } from "node:fs";
import { resolve } from "node:path";
import { defineConfig, type Plugin } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

const here = import.meta.dirname;
const pkg = JSON.parse(readFileSync(resolve(import.meta.dirname, "package.json"), "utf8")) as { version: string };

// The icon font the pages ship: the ligature font cut down to the icons the sources use
// (scripts/icon_font.py, which fails when a source names an icon the font lacks). Built into
// node_modules/.cache before the style sheets are read; theme.css reaches it as "@tulor-icon-font".
const ICON_FONT_IN = resolve(here, "node_modules/@fontsource-variable/material-symbols-rounded/files/material-symbols-rounded-latin-fill-normal.woff2");
const ICON_FONT_OUT = resolve(here, "node_modules/.cache/tulor-icon-font/icons.woff2");

/// The Python with fontTools: $TULOR_PYTHON, else Debian's (python3-fonttools), else the first on PATH.
function fontPython(): string {
  const candidates = [process.env.TULOR_PYTHON, "/usr/bin/python3", "python3"].filter((c): c is string => !!c);
  for (const py of candidates) {
    try {
      execFileSync(py, ["-c", "import fontTools.subset"], { stdio: "ignore" });
      return py;
    } catch {} // not there, or no fontTools in it
  }
  throw new Error(`no Python with fontTools (tried ${candidates.join(", ")}): install python3-fonttools or set TULOR_PYTHON`);
}

function iconFont(): Plugin {
  const build = () => {
    mkdirSync(resolve(ICON_FONT_OUT, ".."), { recursive: true });
    // Written aside and renamed, so that a build running at the same time never reads half a font.
    const tmp = `${ICON_FONT_OUT}.${process.pid}.tmp`;
    execFileSync(fontPython(), [resolve(here, "scripts/icon_font.py"), resolve(here, "src"), ICON_FONT_IN, tmp], {
      stdio: ["ignore", "ignore", "inherit"],
    });
    renameSync(tmp, ICON_FONT_OUT);
  };
  return {
    name: "tulor-icon-font",
    config: () => {
      build();
      return { resolve: { alias: { "@tulor-icon-font": ICON_FONT_OUT } } };
    },
  };
}

// Two pages: index.html (the overlay window) and home.html (the application window). The output is
// embedded into the executable, so it must not rely on inline scripts (the pages' policy forbids them).
// Build settings come from the environment (CMake passes them): TULOR_APP_VERSION, the version the
// crash reports carry, and TULOR_CRASH_REPORT_DSN, where they go (empty: no reports).
export default defineConfig({
  plugins: [iconFont(), react(), tailwindcss()],
  base: "/",
  define: {
    __TULOR_VERSION__: JSON.stringify(process.env.TULOR_APP_VERSION || pkg.version),
    __TULOR_CRASH_DSN__: JSON.stringify(process.env.TULOR_CRASH_REPORT_DSN ?? ""),
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    chunkSizeWarningLimit: 2048,
    rollupOptions: {
      input: {
        main: resolve(import.meta.dirname, "index.html"),
        home: resolve(import.meta.dirname, "home.html"),
      },
    },
  },
});
