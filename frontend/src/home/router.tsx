// A small router that keeps the route in the address's fragment ("#/meetings/…"), with back and
// forward through the web view's own history. Each entry carries its index so the page knows
// whether there is anything ahead of it.

import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";

export type NavKind = "PUSH" | "REPLACE" | "POP";

interface RouterState {
  path: string;
  idx: number;
  kind: NavKind;
  /// Changes on every navigation, also to the same path.
  key: number;
}

interface RouterValue extends RouterState {
  navigate: (path: string, opts?: { replace?: boolean }) => void;
  go: (delta: number) => void;
}

function currentPath(): string {
  const h = window.location.hash.replace(/^#/, "");
  return h.startsWith("/") ? h : "/";
}

function currentIdx(): number {
  const s = window.history.state as { idx?: unknown } | null;
  return typeof s?.idx === "number" ? s.idx : 0;
}

const RouterContext = createContext<RouterValue | null>(null);

let furthest = 0;

export function HashRouter({ children }: { children: ReactNode }) {
  const [state, setState] = useState<RouterState>(() => {
    if (typeof window.history.state?.idx !== "number") window.history.replaceState({ idx: 0 }, "");
    return { path: currentPath(), idx: currentIdx(), kind: "POP", key: 0 };
  });

  useEffect(() => {
    const onPop = () => setState((s) => ({ path: currentPath(), idx: currentIdx(), kind: "POP", key: s.key + 1 }));
    window.addEventListener("popstate", onPop);
    return () => window.removeEventListener("popstate", onPop);
  }, []);

  const navigate = useCallback((path: string, opts: { replace?: boolean } = {}) => {
    // The history is written here, not in the state updater (which may run twice).
    const idx = opts.replace ? currentIdx() : currentIdx() + 1;
    if (opts.replace) window.history.replaceState({ idx }, "", "#" + path);
    else window.history.pushState({ idx }, "", "#" + path);
    setState((s) => ({ path, idx, kind: opts.replace ? "REPLACE" : "PUSH", key: s.key + 1 }));
  }, []);

  const go = useCallback((delta: number) => window.history.go(delta), []);
  const value = useMemo(() => ({ ...state, navigate, go }), [state, navigate, go]);
  return <RouterContext.Provider value={value}>{children}</RouterContext.Provider>;
}

export function useRouter(): RouterValue {
  const r = useContext(RouterContext);
  if (!r) throw new Error("useRouter outside HashRouter");
  return r;
}

export function useNavigate() {
  return useRouter().navigate;
}

/// The id of a meeting card route, decoded; null for any other route.
export function matchMeetingRoute(path: string): string | null {
  const m = /^\/meetings\/([^/]+)$/.exec(path);
  if (!m) return null;
  try {
    return decodeURIComponent(m[1]);
  } catch {
    return null;
  }
}

export function useHistoryNav() {
  const { idx, kind, go } = useRouter();
  if (kind === "PUSH" || kind === "REPLACE" || idx > furthest) furthest = idx;
  return {
    canBack: idx > 0,
    canForward: idx < furthest,
    goBack: () => go(-1),
    goForward: () => go(1),
  };
}
