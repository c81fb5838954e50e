// The sign-in screen's attempts. At most one attempt runs; its hints appear after 3 s and 20 s and
// it gives up after 90 s. The browser flow underneath never runs twice side by side: the first
// attempt may join a flow already running (see the auth store); "Открыть снова" and every later
// attempt ask for a fresh one, which ends the earlier flow and opens the browser again, so that a
// lost or closed browser tab can always be replaced.

import { createListeners } from "../shared/store";
import { LOGIN_ABORTED, LOGIN_TIMEOUT, signInErrorText } from "./text";
import { realTimers, type Timers } from "./timers";

export interface SignInView {
  signingIn: boolean;
  hintLevel: 0 | 1 | 2;
  error: string | null;
}

export const HINT_1_MS = 3000;
export const HINT_2_MS = 20000;
export const ATTEMPT_LIMIT_MS = 90000;


interface Attempt {
  abandoned: boolean;
  abort: () => void;
  timers: unknown[];
}

export class SignInFlow {
  private view: SignInView = { signingIn: false, hintLevel: 0, error: null };
  private current: Attempt | null = null;
  private inFlight = false;
  private mounted = true;
  private attempts = 0;
  private changes = createListeners<[SignInView]>();

  constructor(
    private readonly login: (fresh: boolean) => Promise<unknown>,
    private readonly timers: Timers = realTimers,
  ) {}

  get state(): SignInView {
    return this.view;
  }

  subscribe(fn: (v: SignInView) => void): () => void {
    return this.changes.subscribe(fn);
  }

  private set(patch: Partial<SignInView>) {
    if (!this.mounted) return;
    this.view = { ...this.view, ...patch };
    this.changes.notify(this.view);
  }

  private clearTimers(a: Attempt) {
    for (const t of a.timers) this.timers.clear(t);
    a.timers = [];
  }

  private abandonCurrent() {
    const a = this.current;
    if (!a) return;
    a.abandoned = true;
    a.abort();
    this.clearTimers(a);
  }

  /// "Войти". Ignored while an attempt runs.
  async start(): Promise<void> {
    if (this.inFlight) return;
    this.inFlight = true;
    this.abandonCurrent();
    let abort!: () => void;
    const aborted = new Promise<never>((_, reject) => (abort = () => reject(LOGIN_ABORTED)));
    aborted.catch(() => {});
    const attempt: Attempt = { abandoned: false, abort, timers: [] };
    this.current = attempt;
    const live = () => this.mounted && !attempt.abandoned;
    attempt.timers.push(this.timers.set(() => live() && this.set({ hintLevel: 1 }), HINT_1_MS));
    attempt.timers.push(this.timers.set(() => live() && this.set({ hintLevel: 2 }), HINT_2_MS));
    let limit: unknown;
    const timedOut = new Promise<never>((_, reject) => (limit = this.timers.set(() => reject(LOGIN_TIMEOUT), ATTEMPT_LIMIT_MS)));
    timedOut.catch(() => {});
    attempt.timers.push(limit);
    this.set({ hintLevel: 0, error: null, signingIn: true });
    try {
      await Promise.race([this.login(this.attempts++ > 0), timedOut, aborted]);
    } catch (e) {
      if (!attempt.abandoned) this.set({ error: signInErrorText(typeof e === "string" ? e : e instanceof Error ? e.message : String(e)) });
    } finally {
      if (!attempt.abandoned) {
        this.clearTimers(attempt);
        this.inFlight = false;
        if (this.current === attempt) this.current = null;
        this.set({ signingIn: false, hintLevel: 0 });
      }
    }
  }

  /// "Открыть снова": abandons the attempt in flight and starts a new one (a fresh browser flow) on
  /// the next turn.
  reopen(): void {
    this.abandonCurrent();
    this.timers.set(() => {
      this.inFlight = false;
      void this.start();
    }, 0);
  }

  /// The screen goes away: the attempt is abandoned and nothing more is shown.
  dispose(): void {
    this.abandonCurrent();
    this.mounted = false;
    this.changes.clear();
  }
}
