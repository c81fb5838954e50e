// Deletions that can be undone for a few seconds. Their time is the wall clock's, whether the window
// is shown or not (a toast's own timer stops while the window is hidden, so it never decides), and
// a deletion the user did not undo is always carried out: it does not depend on the page that
// started it staying mounted, and `flush` sends every waiting one at once (the application quits,
// the user signs out). Undo is offered only while the deletion is still unsent.

import { createListeners } from "../shared/store";
import { realTimers, type Timers } from "./timers";
export type { Timers };

export interface DeferredDeletion {
  run: () => Promise<unknown>;
  /// Called when the deletion failed on the back end (the item must come back).
  onFailed?: (error: unknown) => void;
  /// Called when the deletion went through.
  onDone?: () => void;
}

interface Waiting {
  job: DeferredDeletion;
  deadline: number;
  timer: unknown;
}

export class DeferredDeletions {
  private waiting = new Map<string, Waiting>();
  private sending = new Map<string, Promise<void>>();
  private changes = createListeners();

  constructor(
    readonly delayMs = 6000,
    private readonly timers: Timers = realTimers,
    private readonly now: () => number = () => Date.now(),
  ) {}

  /// Waiting or being sent: the item stays out of the lists.
  has(key: string): boolean {
    return this.waiting.has(key) || this.sending.has(key);
  }

  /// Still unsent, so "Вернуть" can take it back.
  undoable(key: string): boolean {
    return this.waiting.has(key);
  }

  /// When a waiting deletion goes out (wall-clock milliseconds); null when it is not waiting.
  deadline(key: string): number | null {
    return this.waiting.get(key)?.deadline ?? null;
  }

  keys(): string[] {
    return Array.from(new Set([...this.waiting.keys(), ...this.sending.keys()]));
  }

  subscribe(fn: () => void): () => void {
    return this.changes.subscribe(fn);
  }

  private notify() {
    this.changes.notify();
  }

  /// Starts the undo time. A second schedule of a waiting key replaces the first.
  schedule(key: string, job: DeferredDeletion): void {
    const old = this.waiting.get(key);
    if (old) this.timers.clear(old.timer);
    const timer = this.timers.set(() => void this.commit(key), this.delayMs);
    this.waiting.set(key, { job, deadline: this.now() + this.delayMs, timer });
    this.notify();
  }

  /// Cancels a waiting deletion; false when it was no longer waiting (being sent or sent).
  undo(key: string): boolean {
    const w = this.waiting.get(key);
    if (!w) return false;
    this.timers.clear(w.timer);
    this.waiting.delete(key);
    this.notify();
    return true;
  }

  /// Sends one waiting deletion now; resolves when it (or one already under way) has ended.
  commit(key: string): Promise<void> {
    const w = this.waiting.get(key);
    if (!w) return this.sending.get(key) ?? Promise.resolve();
    this.timers.clear(w.timer);
    this.waiting.delete(key);
    const sent = this.send(key, w.job);
    this.sending.set(key, sent);
    this.notify();
    return sent;
  }

  private async send(key: string, job: DeferredDeletion): Promise<void> {
    let failure: { error: unknown } | null = null;
    try {
      await job.run();
    } catch (e) {
      failure = { error: e };
    }
    this.sending.delete(key);
    this.notify();
    if (failure) job.onFailed?.(failure.error);
    else job.onDone?.();
  }

  /// Sends the waiting deletions whose time has come: timers of a hidden page may run late.
  sweep(): void {
    const now = this.now();
    for (const [key, w] of Array.from(this.waiting)) if (w.deadline <= now) void this.commit(key);
  }

  /// Sends every waiting deletion now and resolves when every one under way has ended.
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
