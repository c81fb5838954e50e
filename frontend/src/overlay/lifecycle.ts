// The parts of the meeting lifecycle that need no page: budgets, the end's finish retries, the
// silence watchdog's verdict, the device-switch runner, and the window geometry of placement and
// edge resize. Clocks and timers are passed in so that tests control them.
import type { Monitor } from "../shared/bridge";
import type { CaptureStatus } from "../shared/types";

export type { CaptureStatus, Monitor };

export const DEFAULT_BUDGET_SEC = 10800;
export const WATCHDOG_PERIOD_MS = 30_000;
export const SILENCE_WARN_MS = 18 * 60_000;
export const SILENCE_END_MS = 20 * 60_000;
export const FINISH_ATTEMPTS = 3;
export const FINISH_TIMEOUT_MS = 6000;
export const FINISH_BACKOFF_MS = [400, 800] as const;
export const MIN_WIDTH = 320;
export const MIN_HEIGHT = 200;

export interface ResumeCtx {
  elapsedSec?: number | null;
  capSeconds?: number | null;
}

export const IDLE_STATUS: CaptureStatus = {
  running: false,
  paused: false,
  mic_ok: false,
  loopback_ok: false,
  error: null,
  warming_up: false,
};

export const isLive = (s: CaptureStatus) => s.running && !s.paused;

/// Where a (resumed) meeting starts: its elapsed time and the meeting time at which its budget ends.
export function startPoint(ctx: ResumeCtx): { elapsedSec: number; capDeadline: number } {
  const raw = Number(ctx.elapsedSec);
  const elapsedSec = Number.isFinite(raw) ? Math.max(0, Math.floor(raw)) : 0;
  const b = ctx.capSeconds ?? DEFAULT_BUDGET_SEC;
  return { elapsedSec, capDeadline: elapsedSec + Math.max(1, Number.isFinite(b) ? b : DEFAULT_BUDGET_SEC) };
}

/// The budget a later start of the same meeting asks for.
export function remainingBudget(capDeadline: number | undefined, elapsedSec: number): number | null {
  return capDeadline === undefined ? null : Math.max(1, Math.ceil(capDeadline - elapsedSec));
}

export type SilenceVerdict = "end" | "warn" | "ok";

export function silenceVerdict(now: number, lastActivity: number): SilenceVerdict {
  const quiet = now - lastActivity;
  if (quiet >= SILENCE_END_MS) return "end";
  if (quiet >= SILENCE_WARN_MS) return "warn";
  return "ok";
}

export function muteErrorText(which: "mic" | "sys", muted: boolean, error: string): string {
  const verb = muted ? "выключить" : "включить";
  return which === "mic" ? `Не удалось ${verb} микрофон: ${error}` : `Не удалось ${verb} системный звук: ${error}`;
}

export interface Timers {
  sleep(ms: number): Promise<void>;
  setTimeout(f: () => void, ms: number): unknown;
  clearTimeout(h: unknown): void;
}

export const realTimers: Timers = {
  sleep: (ms) => new Promise((r) => setTimeout(r, ms)),
  setTimeout: (f, ms) => setTimeout(f, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

export function withTimeout<T>(p: Promise<T>, ms: number, text: string, timers: Timers = realTimers): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const h = timers.setTimeout(() => reject(new Error(text)), ms);
    p.then(
      (v) => {
        timers.clearTimeout(h);
        resolve(v);
      },
      (e) => {
        timers.clearTimeout(h);
        reject(e);
      },
    );
  });
}

/// Up to three finish attempts of six seconds each, 400 ms and 800 ms apart. Resolves true when
/// one succeeded; never rejects.
export async function finishWithRetries(
  finish: () => Promise<unknown>,
  timers: Timers = realTimers,
  log: (...a: unknown[]) => void = (...a) => console.error(...a),
): Promise<boolean> {
  for (let n = 1; n <= FINISH_ATTEMPTS; n++) {
    try {
      await withTimeout(Promise.resolve().then(finish), FINISH_TIMEOUT_MS, "finish timeout 6s", timers);
      return true;
    } catch (e) {
      log(`[overlay] finishCurrentMeeting (попытка ${n}/${FINISH_ATTEMPTS}):`, e);
      if (n < FINISH_ATTEMPTS) await timers.sleep(FINISH_BACKOFF_MS[n - 1]);
    }
  }
  log("[overlay] finishCurrentMeeting не удался после 3 попыток — встреча останется active до cleanup/перезапуска");
  return false;
}

export const FINISH_FAILED_TEXT =
  "Не удалось завершить встречу на сервере — она останется открытой и будет завершена позже.";

export interface DevicePair {
  mic: string;
  loopback: string;
}

/// Runs device switches one at a time; requests made during a switch collapse into one more
/// switch to the latest pair.
export class SwitchRunner {
  private pending: DevicePair | undefined;
  private running = false;
  private idle: Promise<void> = Promise.resolve();

  constructor(private readonly run: (pair: DevicePair) => Promise<void>) {}

  request(pair: DevicePair): Promise<void> {
    this.pending = pair;
    if (!this.running) {
      this.running = true;
      this.idle = this.loop();
    }
    return this.idle;
  }

  private async loop(): Promise<void> {
    try {
      while (this.pending) {
        const pair = this.pending;
        this.pending = undefined;
        try {
          await this.run(pair);
        } catch (e) {
          console.error("[overlay] device switch:", e);
        }
      }
    } finally {
      this.running = false;
    }
  }
}

/// Top centre of the monitor, 12 px (scaled) below its top edge; physical pixels.
export function topCenter(monitor: Monitor, outer: { width: number; height: number }): { x: number; y: number } {
  return {
    x: Math.round(monitor.position.x + (monitor.size.width - outer.width) / 2),
    y: monitor.position.y + Math.round(12 * monitor.scaleFactor),
  };
}

export type Edge = "S" | "E" | "SE";

export interface ResizeBase {
  width: number;
  height: number;
  maxWidth: number;
  maxHeight: number;
}

export function resizeLimits(
  outer: { width: number; height: number },
  pos: { x: number; y: number } | null,
  monitor: Monitor | null,
): ResizeBase {
  if (!monitor || !pos) return { ...outer, maxWidth: Infinity, maxHeight: Infinity };
  return {
    ...outer,
    maxWidth: monitor.position.x + monitor.size.width - pos.x,
    maxHeight: monitor.position.y + monitor.size.height - pos.y,
  };
}

/// New physical size for a pointer movement of (dx, dy) CSS pixels from pointer-down.
export function resizeTo(edge: Edge, base: ResizeBase, dx: number, dy: number, devicePixelRatio: number) {
  const dpr = devicePixelRatio > 0 ? devicePixelRatio : 1;
  const width =
    edge === "S"
      ? base.width
      : Math.max(Math.round(MIN_WIDTH * dpr), Math.min(Math.round(base.width + dx * dpr), Math.round(base.maxWidth)));
  const height =
    edge === "E"
      ? base.height
      : Math.max(Math.round(MIN_HEIGHT * dpr), Math.min(Math.round(base.height + dy * dpr), Math.round(base.maxHeight)));
  return { width, height };
}

/// The notice line: warming up, else a transient notice, else the silence warning.
export function noticeText(status: CaptureStatus, transient: string | undefined, silenceWarning: boolean): string | undefined {
  if (isLive(status) && status.warming_up) return "Настраиваю звук, секунду";
  if (transient) return transient;
  if (silenceWarning) return "Тишина почти 20 минут — встреча скоро завершится автоматически.";
  return undefined;
}
