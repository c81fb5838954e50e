// Deletions that can be undone for a few seconds. A deletion the user did not undo is always
// carried out: it does not depend on the page that started it staying mounted, and `flush`
// sends every pending one at once (the window hides, the page goes away, the user signs out).

export interface DeferredDeletion {
  run: () => Promise<unknown>;
  /// Called when the deletion failed on the back end (the item must come back).
  onFailed?: (error: unknown) => void;
  /// Called when the deletion went through.
  onDone?: () => void;
}

import { realTimers, type Timers } from "./timers";
export type { Timers };


export class DeferredDeletions {
  private pending = new Map<string, { timer: unknown; job: DeferredDeletion }>();
  private listeners = new Set<() => void>();

  constructor(
    readonly delayMs = 6000,
    private readonly timers: Timers = realTimers,
  ) {}

  has(key: string): boolean {
    return this.pending.has(key);
  }

  keys(): string[] {
    return Array.from(this.pending.keys());
  }

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => void this.listeners.delete(fn);
  }

  private notify() {
    for (const fn of Array.from(this.listeners)) fn();
  }

  /// Starts the undo window. A second schedule of the same key replaces the first.
  schedule(key: string, job: DeferredDeletion): void {
    const old = this.pending.get(key);
    if (old) this.timers.clear(old.timer);
    const timer = this.timers.set(() => void this.commit(key), this.delayMs);
    this.pending.set(key, { timer, job });
    this.notify();
  }

  /// Cancels a pending deletion; false when it was no longer pending (already sent).
  undo(key: string): boolean {
    const p = this.pending.get(key);
    if (!p) return false;
    this.timers.clear(p.timer);
    this.pending.delete(key);
    this.notify();
    return true;
  }

  /// Sends one pending deletion now.
  async commit(key: string): Promise<void> {
    const p = this.pending.get(key);
    if (!p) return;
    this.timers.clear(p.timer);
    this.pending.delete(key);
    this.notify();
    try {
      await p.job.run();
    } catch (e) {
      p.job.onFailed?.(e);
      return;
    }
    p.job.onDone?.();
  }

  /// Sends every pending deletion now.
  async flush(): Promise<void> {
    await Promise.all(this.keys().map((k) => this.commit(k)));
  }
}

/// Puts an item back at its old index (the end when it had none; never beyond the list),
/// unless an item with that id is already there.
export function restoreAt<T extends { id: string }>(list: T[], item: T, index: number): T[] {
  if (list.some((m) => m.id === item.id)) return list;
  const at = index < 0 ? list.length : Math.min(index, list.length);
  return [...list.slice(0, at), item, ...list.slice(at)];
}
