// The pages' only way to the application: commands, events, per-call channels and the current
// window's operations. Every page module goes through here.
//
// The shell injects `window.__TULOR__` before any page script runs (see PageBridge), into the top
// frame only. Calls go out through it as window.webkit.messageHandlers.invoke.postMessage(text),
// where the injected object puts its window's secret key in front of JSON.stringify({cmd, args,
// channel?}) (the shell refuses a message without it, so frames inside the page get no answer),
// and resolve with the reply or reject with the error text. The shell delivers events and channel
// messages by calling __TULOR__.onEvent(name, payload) / __TULOR__.onChannel(id, message), and
// holds events until the page says it is ready (the "__ready" call, made after the first
// listeners are registered).

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
export type Args = Record<string, unknown>;
export type EventHandler<T = unknown> = (payload: T) => void;
export type UnlistenFn = () => Promise<void>;

export interface InvokeOptions<M = unknown> {
  /// Receives the messages the command sends on its channel (streaming commands).
  onEvent?: (message: M) => void;
}

/// The object the shell places in every page as window.__TULOR__.
export interface PageBridge {
  invoke(cmd: string, args?: Args, channel?: number): Promise<unknown>;
  ready(): Promise<unknown>;
  listen(name: string, cb: (payload: unknown) => void): () => void;
  channel(cb: (message: unknown) => void): number;
  closeChannel(id: number): void;
  onEvent(name: string, payload: unknown): void;
  onChannel(id: number, message: unknown): void;
}

interface MessageHandler {
  postMessage(message: string): Promise<unknown>;
}

/// Where the bridge finds the shell (the window, in a page).
export interface BridgeHost {
  webkit?: { messageHandlers?: { invoke?: MessageHandler } };
  __TULOR__?: PageBridge;
}

/// The same object as the shell injects, for a page opened without it (browser tests): it posts
/// the bare JSON, as such a page has no key.
export function makePageBridge(host: BridgeHost): PageBridge {
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const channels = new Map<number, (message: unknown) => void>();
  let nextChannel = 1;
  const post = (msg: object) => {
    const h = host.webkit?.messageHandlers?.invoke;
    if (!h) return Promise.reject("мост приложения недоступен");
    return h.postMessage(JSON.stringify(msg));
  };
  return {
    invoke: (cmd, args, channel) => post({ cmd, args: args ?? {}, channel }),
    ready: () => post({ cmd: "__ready" }),
    listen(name, cb) {
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name)!.add(cb);
      return () => void listeners.get(name)?.delete(cb);
    },
    channel(cb) {
      const id = nextChannel++;
      channels.set(id, cb);
      return id;
    },
    closeChannel: (id) => void channels.delete(id),
    onEvent(name, payload) {
      for (const cb of Array.from(listeners.get(name) ?? [])) {
        try {
          cb(payload);
        } catch (e) {
          console.error(e);
        }
      }
    },
    onChannel(id, message) {
      const cb = channels.get(id);
      if (!cb) return;
      try {
        cb(message);
      } catch (e) {
        console.error(e);
      }
    },
  };
}

/// A failure as the pages see it: always a text.
export function failureText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  if (e && typeof e === "object" && "message" in e && typeof (e as { message: unknown }).message === "string")
    return (e as { message: string }).message;
  return String(e);
}

export class Bridge {
  private readonly page: PageBridge;
  private readySent = false;

  constructor(private readonly host: BridgeHost) {
    if (!host.__TULOR__) host.__TULOR__ = makePageBridge(host);
    this.page = host.__TULOR__;
  }

  /// Calls a command by name. Resolves with its result; rejects with its failure text.
  async invoke<T = unknown, M = unknown>(cmd: string, args: Args = {}, options: InvokeOptions<M> = {}): Promise<T> {
    if (!this.host.webkit?.messageHandlers?.invoke) throw "мост приложения недоступен";
    const onEvent = options.onEvent;
    const channel = onEvent ? this.page.channel((m) => onEvent(m as M)) : undefined;
    try {
      return (await this.page.invoke(cmd, args, channel)) as T;
    } catch (e) {
      throw failureText(e);
    } finally {
      if (channel !== undefined) this.page.closeChannel(channel);
    }
  }

  /// Subscribes to an event; resolves with the function that ends the subscription. The first
  /// subscription tells the shell, once the current task's subscriptions are in, to deliver the
  /// events it held back.
  async listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
    const stop = this.page.listen(event, handler as EventHandler);
    if (!this.readySent) {
      this.readySent = true;
      setTimeout(() => void this.ready(), 0);
    }
    return async () => stop();
  }

  /// Tells the shell that the page listens now (done by the first `listen` on its own).
  async ready(): Promise<void> {
    this.readySent = true;
    try {
      await this.page.ready();
    } catch (e) {
      console.error("[bridge] ready failed:", failureText(e));
    }
  }

  /// Sends an event to every window (this one included).
  emit(event: string, payload?: unknown): Promise<void> {
    return this.invoke("plugin:event|emit", { event, payload: payload ?? null });
  }

  /// Sends an event to one window.
  emitTo(target: string, event: string, payload?: unknown): Promise<void> {
    return this.invoke("plugin:event|emit_to", { target, event, payload: payload ?? null });
  }
}

export interface PhysicalSize {
  width: number;
  height: number;
}
/// CSS pixels: physical pixels divided by the monitor's scale factor.
export type LogicalSize = PhysicalSize;
export interface PhysicalPosition {
  x: number;
  y: number;
}
/// A monitor as the shell reports it: physical position and size of its whole area.
export interface Monitor {
  position: PhysicalPosition;
  size: PhysicalSize;
  scaleFactor: number;
}

/// The window this page runs in. The shell knows which window is calling; no label is sent.
export class CurrentWindow {
  constructor(private readonly bridge: Bridge) {}
  private call<T = void>(cmd: string, args: Args = {}): Promise<T> {
    return this.bridge.invoke<T>(`plugin:window|${cmd}`, args);
  }
  minimize() { return this.call("minimize"); }
  maximize() { return this.call("maximize"); }
  unmaximize() { return this.call("unmaximize"); }
  toggleMaximize() { return this.call("internal_toggle_maximize"); }
  close() { return this.call("close"); }
  startDragging() { return this.call("start_dragging"); }
  /// Logical size.
  setSize(size: LogicalSize) { return this.call("set_size", { width: size.width, height: size.height }); }
  /// Size in physical pixels (edge resizing works in the pixels the pointer reports times the scale).
  setPhysicalSize(size: PhysicalSize) {
    return this.call("set_size", { width: Math.round(size.width), height: Math.round(size.height), physical: true });
  }
  /// Physical position of the outer frame.
  setPosition(pos: PhysicalPosition) { return this.call("set_position", { x: pos.x, y: pos.y }); }
  setAlwaysOnTop(value: boolean) { return this.call("set_always_on_top", { value }); }
  isVisible() { return this.call<boolean>("is_visible"); }
  isMinimized() { return this.call<boolean>("is_minimized"); }
  isMaximized() { return this.call<boolean>("is_maximized"); }
  isFocused() { return this.call<boolean>("is_focused"); }
  innerSize() { return this.call<PhysicalSize>("inner_size"); }
  outerSize() { return this.call<PhysicalSize>("outer_size"); }
  outerPosition() { return this.call<PhysicalPosition>("outer_position"); }
  scaleFactor() { return this.call<number>("scale_factor"); }
  currentMonitor() { return this.call<Monitor | null>("current_monitor"); }
  primaryMonitor() { return this.call<Monitor | null>("primary_monitor"); }
}

const pageHost: BridgeHost = typeof window !== "undefined" ? (window as unknown as BridgeHost) : {};
const bridge = new Bridge(pageHost);
const currentWindow = new CurrentWindow(bridge);

export const invoke = bridge.invoke.bind(bridge);
export const listen = bridge.listen.bind(bridge);
export const emit = bridge.emit.bind(bridge);
export const emitTo = bridge.emitTo.bind(bridge);
export const ready = bridge.ready.bind(bridge);
export function getCurrentWindow(): CurrentWindow {
  return currentWindow;
}

/// Opens an outside address with the system's handler. The shell checks it against its link
/// pattern; this is the only way a page sends the user out of the application.
export function shellOpen(path: string): Promise<void> {
  return invoke("plugin:shell|open", { path });
}
