// Crash reports of the pages. The client is loaded in the background after the page starts, and
// only when the build names a destination (an empty one, the repository's default, means no
// reports and nothing loaded). Reports never carry what was said in a meeting, answer texts or
// request bodies: clicks, inputs, navigation and console output are not recorded at all, request
// breadcrumbs lose their bodies and events lose any request data and text-bearing extras.
import type { Breadcrumb, BrowserOptions, ErrorEvent } from "@sentry/browser";

declare const __TULOR_CRASH_DSN__: string | undefined;
declare const __TULOR_VERSION__: string | undefined;

/// Where reports go (client key included); set when the pages are built.
export const CRASH_REPORT_DSN: string = typeof __TULOR_CRASH_DSN__ === "string" ? __TULOR_CRASH_DSN__ : "";
/// The application's version, taken from the build.
export const APP_VERSION: string = typeof __TULOR_VERSION__ === "string" ? __TULOR_VERSION__ : "0.0.0-dev";

const DROPPED_CATEGORIES = new Set(["ui.click", "ui.input", "navigation", "console"]);
const REQUEST_CATEGORIES = new Set(["fetch", "xhr"]);

export function breadcrumbFilter(b: Breadcrumb): Breadcrumb | null {
  const category = b.category ?? "";
  if (DROPPED_CATEGORIES.has(category)) return null;
  if (REQUEST_CATEGORIES.has(category) && b.data) {
    const { body: _body, response_body_size: _size, ...rest } = b.data;
    return { ...b, data: rest };
  }
  return b;
}

// Extras and contexts whose names say they may hold spoken or written text.
const TEXT_KEY = /transcript|answer|response|body|text|question|prompt|summary|payload/i;

function withoutTextKeys<T extends Record<string, unknown> | undefined>(o: T): T {
  if (!o) return o;
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(o)) if (!TEXT_KEY.test(k)) out[k] = v;
  return out as T;
}

/// The last look at an event before it leaves: breadcrumbs filtered again (the client may add some
/// on its own), request data and text-bearing extras removed.
export function scrubEvent<E extends ErrorEvent>(event: E): E {
  const e: E = { ...event };
  if (e.request) {
    const { data: _data, cookies: _cookies, ...request } = e.request;
    e.request = request;
  }
  if (e.breadcrumbs) e.breadcrumbs = e.breadcrumbs.map(breadcrumbFilter).filter((b): b is Breadcrumb => b !== null);
  e.extra = withoutTextKeys(e.extra);
  if (e.contexts) {
    const contexts: typeof e.contexts = {};
    for (const [k, v] of Object.entries(e.contexts)) if (!TEXT_KEY.test(k)) contexts[k] = withoutTextKeys(v ?? undefined);
    e.contexts = contexts;
  }
  return e;
}

export function crashReportOptions(dsn: string, release: string): BrowserOptions {
  return {
    dsn,
    environment: "production",
    release,
    tracesSampleRate: 0.1,
    // No personal data: no user, cookies, headers, query parameters or bodies.
    dataCollection: {
      userInfo: false,
      cookies: false,
      httpHeaders: false,
      httpBodies: [],
      urlQueryParams: false,
      genAI: { inputs: false, outputs: false },
    },
    beforeBreadcrumb: (b) => breadcrumbFilter(b),
    beforeSend: (event) => scrubEvent(event),
  };
}

type Client = Pick<typeof import("@sentry/browser"), "init" | "captureMessage">;
let client: Client | null = null;
let started: Promise<void> | null = null;

/// Starts loading and initialising the client once; later calls return the same promise. A client
/// that fails to load leaves the page without reports and otherwise untouched.
export function startCrashReports(
  dsn: string = CRASH_REPORT_DSN,
  load: () => Promise<Client> = () => import("@sentry/browser"),
): Promise<void> {
  if (started) return started;
  if (!dsn) return (started = Promise.resolve());
  started = load().then(
    (sdk) => {
      sdk.init(crashReportOptions(dsn, APP_VERSION));
      client = sdk;
    },
    (e) => console.warn("[crash] client failed to load:", e),
  );
  return started;
}

/// An explicit report at level "warning". Only an area and a short technical text: callers must
/// never pass transcript or answer text. Dropped while the client is not ready.
export function reportWarning(message: string, tags: Record<string, string> = {}): void {
  client?.captureMessage(message, { level: "warning", tags });
}

/// For tests: forget the started client.
export function resetCrashReportsForTest(): void {
  client = null;
  started = null;
}
