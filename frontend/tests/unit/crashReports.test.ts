import type { Breadcrumb, ErrorEvent } from "@sentry/browser";
import { afterEach, describe, expect, it, vi } from "vitest";
import {
  APP_VERSION,
  breadcrumbFilter,
  crashReportOptions,
  reportWarning,
  resetCrashReportsForTest,
  scrubEvent,
  startCrashReports,
} from "../../src/shared/crashReports";

afterEach(() => {
  resetCrashReportsForTest();
  vi.restoreAllMocks();
});

describe("breadcrumb filter", () => {
  it.each(["ui.click", "ui.input", "navigation", "console"])("drops %s breadcrumbs", (category) => {
    expect(breadcrumbFilter({ category, message: "Спросите что угодно…", data: { arguments: ["реплика"] } })).toBeNull();
  });

  it.each(["fetch", "xhr"])("keeps a %s breadcrumb without its body", (category) => {
    const b: Breadcrumb = {
      category,
      data: { method: "POST", url: "http://127.0.0.1/api/x", status_code: 500, body: '{"q":"секрет"}', response_body_size: 42 },
    };
    expect(breadcrumbFilter(b)).toEqual({ category, data: { method: "POST", url: "http://127.0.0.1/api/x", status_code: 500 } });
    expect(b.data).toHaveProperty("body"); // the original is not changed under the client
  });

  it("keeps other breadcrumbs unchanged", () => {
    const b: Breadcrumb = { category: "sentry.event", level: "error", message: "TypeError" };
    expect(breadcrumbFilter(b)).toBe(b);
    const none: Breadcrumb = { message: "no category" };
    expect(breadcrumbFilter(none)).toBe(none);
  });
});

describe("event scrubbing", () => {
  it("removes request data, text-bearing extras and contexts, and filters breadcrumbs again", () => {
    const event = {
      type: undefined,
      message: "history load failed",
      request: { url: "tulor://app/index.html", data: "тело запроса", cookies: { a: "b" } },
      extra: { transcript: "Мы договорились…", answerText: "ответ", attempt: 2 },
      contexts: { transcript: { lines: ["a"] }, app: { version: "0.1.52", response_body: "x" } },
      breadcrumbs: [
        { category: "console", message: "реплика" },
        { category: "fetch", data: { url: "/x", body: "b" } },
      ],
    } as unknown as ErrorEvent;
    const out = scrubEvent(event);
    expect(out.request).toEqual({ url: "tulor://app/index.html" });
    expect(out.extra).toEqual({ attempt: 2 });
    expect(out.contexts).toEqual({ app: { version: "0.1.52" } });
    expect(out.breadcrumbs).toEqual([{ category: "fetch", data: { url: "/x" } }]);
    expect(JSON.stringify(out)).not.toMatch(/договорились|ответ|тело запроса|реплика/);
  });
});

describe("crash-report client", () => {
  const fakeSdk = () => ({ init: vi.fn(), captureMessage: vi.fn() });

  it("builds the options the service needs, with the build's version as the release", () => {
    const o = crashReportOptions("http://k@127.0.0.1:1/1", APP_VERSION);
    expect(o).toMatchObject({
      dsn: "http://k@127.0.0.1:1/1",
      environment: "production",
      release: APP_VERSION,
      tracesSampleRate: 0.1,
      dataCollection: { userInfo: false, cookies: false, httpHeaders: false, httpBodies: [], urlQueryParams: false },
    });
    expect(o.beforeBreadcrumb!({ category: "ui.click" }, undefined)).toBeNull();
  });

  it("loads nothing when the build names no destination", async () => {
    const load = vi.fn();
    await startCrashReports("", load);
    expect(load).not.toHaveBeenCalled();
    reportWarning("x"); // no client: dropped without failing
  });

  it("loads and initialises once; explicit warnings go out only after that", async () => {
    const sdk = fakeSdk();
    let resolveLoad!: (s: typeof sdk) => void;
    const load = vi.fn(() => new Promise<typeof sdk>((r) => (resolveLoad = r)));
    const first = startCrashReports("http://k@127.0.0.1:1/1", load as never);
    reportWarning("before ready");
    resolveLoad(sdk);
    await first;
    await startCrashReports("http://k@127.0.0.1:1/1", load as never);
    expect(load).toHaveBeenCalledTimes(1);
    expect(sdk.init).toHaveBeenCalledTimes(1);
    expect(sdk.init.mock.calls[0][0]).toMatchObject({ release: APP_VERSION, environment: "production" });
    reportWarning("[resume] history load failed", { area: "resume" });
    expect(sdk.captureMessage.mock.calls).toEqual([["[resume] history load failed", { level: "warning", tags: { area: "resume" } }]]);
  });

  it("a client that fails to load leaves the page working", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    await expect(startCrashReports("http://k@127.0.0.1:1/1", () => Promise.reject(new Error("chunk failed")))).resolves.toBeUndefined();
    expect(warn).toHaveBeenCalled();
    expect(() => reportWarning("x")).not.toThrow();
  });
});

describe("build settings", () => {
  const load = async (env: Record<string, string | undefined>) => {
    vi.resetModules();
    const saved = { ...process.env };
    Object.assign(process.env, env);
    for (const [k, v] of Object.entries(env)) if (v === undefined) delete process.env[k];
    try {
      const cfg = (await import("../../vite.config")).default as { define: Record<string, string> };
      return cfg.define;
    } finally {
      process.env = saved;
    }
  };

  it("the release is the version the build passes, else the package's; the destination is empty by default", async () => {
    const pkg = (await import("../../package.json")).default as { version: string };
    expect(await load({ TULOR_APP_VERSION: "7.8.9", TULOR_CRASH_REPORT_DSN: "http://k@h/1" })).toEqual({
      __TULOR_VERSION__: '"7.8.9"',
      __TULOR_CRASH_DSN__: '"http://k@h/1"',
    });
    expect(await load({ TULOR_APP_VERSION: undefined, TULOR_CRASH_REPORT_DSN: undefined })).toEqual({
      __TULOR_VERSION__: JSON.stringify(pkg.version),
      __TULOR_CRASH_DSN__: '""',
    });
  });
});
