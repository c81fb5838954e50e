// Starting a page: crash reports begin loading in the background, the overlay copies the older
// storage keys before anything is drawn, and the root is mounted inside ErrorBoundary with
// animations that follow the system's reduced-motion setting.
import { MotionConfig } from "motion/react";
import { StrictMode, type ReactNode } from "react";
import { createRoot } from "react-dom/client";
import { startCrashReports } from "./crashReports";
import { ErrorBoundary } from "./ErrorBoundary";
import { migrateStoragePrefix } from "./storage";

export interface StartPageOptions {
  /// The overlay page: migrates the older local-storage keys first.
  migrateStorage?: boolean;
  /// Where to mount (default: the element with id "root").
  container?: HTMLElement;
}

export function startPage(root: ReactNode, options: StartPageOptions = {}): void {
  void startCrashReports();
  if (options.migrateStorage) migrateStoragePrefix();
  const container = options.container ?? document.getElementById("root");
  if (!container) throw new Error("root element missing");
  createRoot(container).render(
    <StrictMode>
      <ErrorBoundary>
        <MotionConfig reducedMotion="user">{root}</MotionConfig>
      </ErrorBoundary>
    </StrictMode>,
  );
}
