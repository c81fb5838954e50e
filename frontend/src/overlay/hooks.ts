// Small hooks the overlay's parts share.
import { useCallback, useRef } from "react";

/// A callback whose identity never changes and that always runs the latest render's function, so
/// that memoised parts of the panel are not redrawn for a new closure.
export function useStable<A extends unknown[], R>(fn: (...a: A) => R): (...a: A) => R {
  const ref = useRef(fn);
  ref.current = fn;
  return useCallback((...a: A) => ref.current(...a), []);
}

/// A ref that holds the latest rendered value; setters that must be seen before the next render
/// write it themselves.
export function useLatest<T>(value: T) {
  const ref = useRef(value);
  ref.current = value;
  return ref;
}

export const errText = (e: unknown) => (typeof e === "string" ? e : e instanceof Error ? e.message : String(e));
