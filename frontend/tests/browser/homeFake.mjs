// The shell and back end as the home page sees them, run inside the page: every command is
// recorded in window.__calls; answers come from a small in-page store, and a test can take over
// any command with __fake.on(pattern, handler) — the pattern is matched against the command name,
// or "METHOD /path" for the meetings proxy. Events are delivered with __fake.emit(name, payload).

export function installFake(config) {
  const clone = (v) => JSON.parse(JSON.stringify(v));
  const state = {
    user: config.user ?? null,
    webUser: config.webUser ?? { name: "Анна Петрова", email: "anna@example.ru", timezone: "Europe/Moscow" },
    theme: config.theme ?? "light",
    meetings: clone(config.meetings ?? []),
    transcripts: clone(config.transcripts ?? {}),
    turns: clone(config.turns ?? {}),
    permissions: config.permissions ?? { microphone: "authorized", system_audio: "authorized", screen_recording: true, ready: true },
    meetingActive: false,
    stealth: true,
    nextId: 1,
  };
  const calls = [];
  const rules = [];
  window.__calls = calls;
  window.__state = state;
  window.__errors = [];
  window.addEventListener("error", (e) => window.__errors.push(String(e.message)));

  const reply = (status, body) => Promise.reject(`HTTP ${status}: ${JSON.stringify(body)}`);
  function meetingsApi(method, path, body) {
    const [p, q] = path.split("?");
    const seg = p.split("/").slice(3).map(decodeURIComponent); // after /api/meetings
    if (p === "/api/profiles") return Promise.resolve([{ id: "p1", name: "Продажи", is_active: true }]);
    if (seg.length === 0 && method === "GET") return Promise.resolve(clone(state.meetings));
    if (seg.length === 0 && method === "POST") {
      const m = { id: `new-${state.nextId++}`, title: null, description: null, started_at: new Date().toISOString(), duration_sec: null, summary: null };
      state.meetings.unshift(m);
      return Promise.resolve(clone(m));
    }
    if (seg[0] === "search") {
      const needle = new URLSearchParams(q).get("q") ?? "";
      return Promise.resolve(clone(state.meetings.filter((m) => (m.title ?? "").toLowerCase().includes(needle))));
    }
    const m = state.meetings.find((x) => x.id === seg[0]);
    if (!m) return reply(404, { detail: "Meeting not found" });
    const action = seg[1] ?? "";
    if (!action && method === "GET") return Promise.resolve(clone(m));
    if (!action && method === "PATCH") {
      if ("title" in body) m.title = body.title;
      if ("summary" in body) m.summary = JSON.stringify(body.summary);
      return Promise.resolve(clone(m));
    }
    if (!action && method === "DELETE") {
      state.meetings = state.meetings.filter((x) => x.id !== m.id);
      return Promise.resolve(null);
    }
    if (action === "transcript") return Promise.resolve(clone(state.transcripts[m.id] ?? []));
    if (action === "turns") return Promise.resolve(clone(state.turns[m.id] ?? []));
    if (action === "finish") return Promise.resolve(clone(m));
    if (action === "resume") return Promise.resolve(clone(m));
    if (action === "regenerate-summary") {
      m.summary = JSON.stringify({ overview: "Обсудили цену и сроки.", highlights: ["Клиент сравнивает с конкурентом."], discussed: ["Цена"], decisions: [], open_questions: [], tasks: [{ text: "Прислать разбивку", done: false, assignee: "Анна" }] });
      return Promise.resolve({ summary: m.summary, remaining_today: 2 });
    }
    if (action === "ask") return Promise.resolve({ answer: `Ответ на «${body.question}»`, asked_at: "2025-06-10T10:05:00Z" });
    if (action === "email") return Promise.resolve({ status: "queued" });
    return reply(405, { detail: "Method Not Allowed" });
  }

  function defaultAnswer(msg) {
    const a = msg.args ?? {};
    switch (msg.cmd) {
      case "__ready":
      case "home_set_resizable":
      case "plugin:event|emit":
      case "plugin:event|emit_to":
      case "keycloak_logout":
      case "open_overlay":
      case "start_ask_dictation":
      case "stop_ask_dictation":
      case "exit_ready":
      case "return_to_active_meeting":
        return Promise.resolve(null);
      case "auth_session":
        return Promise.resolve(state.user);
      case "keycloak_login":
        return new Promise(() => {}); // the browser never answers unless a test says so
      case "get_quick_settings":
        return Promise.resolve({ theme: state.theme });
      case "patch_quick_settings":
        Object.assign(state, a.patch?.theme ? { theme: a.patch.theme } : {});
        return Promise.resolve({ theme: state.theme });
      case "macos_permission_status":
      case "prepare_macos_permissions_before_meeting":
      case "request_macos_permissions":
        return Promise.resolve(state.permissions);
      case "meeting_active":
        return Promise.resolve(state.meetingActive);
      case "get_stealth_mode":
        return Promise.resolve(state.stealth);
      case "set_stealth_mode":
        state.stealth = a.enabled;
        return Promise.resolve(null);
      case "get_status":
        return Promise.resolve({ running: false });
      case "kesta_api_request":
        return Promise.resolve(clone(state.webUser));
      case "meetings_api_request":
        return meetingsApi(a.method, a.path, a.body);
      default:
        return Promise.reject(`unknown command ${msg.cmd}`);
    }
  }

  window.__fake = {
    on(pattern, handler) {
      rules.unshift({ re: new RegExp(pattern), handler });
    },
    emit(name, payload) {
      window.__TULOR__.onEvent(name, payload);
    },
    key: (msg) => (msg.cmd === "meetings_api_request" ? `${msg.args.method} ${msg.args.path}` : msg.cmd),
  };
  window.webkit = {
    messageHandlers: {
      invoke: {
        postMessage(text) {
          const msg = JSON.parse(text);
          calls.push(msg);
          const key = window.__fake.key(msg);
          const rule = rules.find((r) => r.re.test(key));
          if (rule) {
            try {
              return Promise.resolve(rule.handler(msg.args ?? {}, msg));
            } catch (e) {
              return Promise.reject(e);
            }
          }
          return defaultAnswer(msg);
        },
      },
    },
  };
}
