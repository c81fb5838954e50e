import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

const pkg = JSON.parse(readFileSync(resolve(import.meta.dirname, "package.json"), "utf8")) as { version: string };

// Two pages: index.html (the overlay window) and home.html (the application window). The output is
// embedded into the executable, so it must not rely on inline scripts (the pages' policy forbids them).
// Build settings come from the environment (CMake passes them): TULOR_APP_VERSION, the version the
// crash reports carry, and TULOR_CRASH_REPORT_DSN, where they go (empty: no reports).
export default defineConfig({
  plugins: [react(), tailwindcss()],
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
