// Page-wide stores: a list of listeners, and one value that React reads with useSyncExternalStore.
// Listeners are called in the order they subscribed, over a copy of the list, so one that
// unsubscribes (or subscribes another) while it is called changes nothing for this round.
import { useSyncExternalStore } from "react";

export interface Listeners<A extends unknown[] = []> {
  subscribe(fn: (...args: A) => void): () => void;
  notify(...args: A): void;
  clear(): void;
  /// How many listen now.
  count(): number;
}

export function createListeners<A extends unknown[] = []>(): Listeners<A> {
  const fns = new Set<(...args: A) => void>();
  return {
    subscribe(fn) {
      fns.add(fn);
      return () => void fns.delete(fn);
    },
    notify(...args) {
      for (const fn of Array.from(fns)) fn(...args);
    },
    clear() {
      fns.clear();
    },
    count: () => fns.size,
  };
}

export interface Store<T> {
  get(): T;
  /// Stores the value and tells every subscriber.
  set(next: T): void;
  subscribe(fn: () => void): () => void;
}

export function createStore<T>(initial: T): Store<T> {
  let value = initial;
  const changes = createListeners();
  return {
    get: () => value,
    set(next) {
      value = next;
      changes.notify();
    },
    subscribe: changes.subscribe,
  };
}

/// The store's value, drawn again when it changes.
export function useStore<T>(store: Pick<Store<T>, "get" | "subscribe">): T {
  return useSyncExternalStore(store.subscribe, store.get);
}
