// Hooks for following the application's events and the window's return to the screen.

import { useEffect, useRef } from "react";

/// Subscribes for the component's lifetime; a subscription that completes after unmount is released at once.
export function useEvent<T>(
  subscribe: (h: (p: T) => void) => Promise<() => Promise<void> | void>,
  handler: (p: T) => void,
  onFail: (e: unknown) => void,
) {
  const ref = useRef(handler);
  ref.current = handler;
  useEffect(() => {
    let gone = false;
    let stop: (() => Promise<void> | void) | null = null;
    subscribe((p) => {
      if (!gone) ref.current(p);
    }).then(
      (un) => {
        if (gone) void un();
        else stop = un;
      },
      (e) => onFail(e),
    );
    return () => {
      gone = true;
      void stop?.();
    };
    // The subscription is made once per mount.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
}

/// Runs `fn` when the component mounts, on every window focus and whenever the document becomes visible.
export function useRefreshOnReturn(fn: (why: "mount" | "focus" | "visible") => void) {
  const ref = useRef(fn);
  ref.current = fn;
  useEffect(() => {
    ref.current("mount");
    const onFocus = () => ref.current("focus");
    const onVis = () => {
      if (document.visibilityState === "visible") ref.current("visible");
    };
    window.addEventListener("focus", onFocus);
    document.addEventListener("visibilitychange", onVis);
    return () => {
      window.removeEventListener("focus", onFocus);
      document.removeEventListener("visibilitychange", onVis);
    };
  }, []);
}

/// False once the component has unmounted.
export function useAlive() {
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  return alive;
}
