// The pages' only way to the application: commands, events, per-call channels and the current
// window's operations. Every page module goes through here.
//
// Page -> application: window.webkit.messageHandlers.invoke.postMessage(JSON.stringify({cmd, args, channel?}))
//   returns a promise of the command's result; a failed command rejects with its text.
// Application -> page: the shell calls the global hooks installed below:
//   window.__tulorBridge.event(name, payload)   an event this page listens to
//   window.__tulorBridge.channel(id, message)   a message on a call's channel, in order

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
export type Args = Record<string, unknown>;
export type EventHandler<T = unknown> = (payload: T) => void;
export type UnlistenFn = () => Promise<void>;

export interface InvokeOptions<M = unknown> {
  /// Receives the messages the command sends on its channel (streaming commands).
  onEvent?: (message: M) => void;
}

interface MessageHandler {
  postMessage(message: string): Promise<unknown>;
}

/// Where the bridge finds the shell's handler and installs its hooks (the window in a page).
export interface BridgeHost {
  webkit?: { messageHandlers?: { invoke?: MessageHandler } };
  __tulorBridge?: BridgeHooks;
}

export interface BridgeHooks {
  event(name: string, payload: unknown): void;
  channel(id: number, message: unknown): void;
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
  private nextChannel = 1;
  private readonly channels = new Map<number, (message: unknown) => void>();
  private readonly listeners = new Map<string, Set<EventHandler>>();

  constructor(private readonly host: BridgeHost) {
    host.__tulorBridge = {
      event: (name, payload) => this.deliverEvent(name, payload),
      channel: (id, message) => this.deliverChannel(id, message),
    };
  }

  /// Calls a command by name. Resolves with its result; rejects with its failure text.
  async invoke<T = unknown, M = unknown>(cmd: string, args: Args = {}, options: InvokeOptions<M> = {}): Promise<T> {
    const handler = this.host.webkit?.messageHandlers?.invoke;
    if (!handler) throw "мост приложения недоступен";
    const message: { cmd: string; args: Args; channel?: number } = { cmd, args };
    let channel: number | undefined;
    if (options.onEvent) {
      channel = this.nextChannel++;
      const onEvent = options.onEvent;
      this.channels.set(channel, (m) => onEvent(m as M));
      message.channel = channel;
    }
    try {
      return (await handler.postMessage(JSON.stringify(message))) as T;
    } catch (e) {
      throw failureText(e);
    } finally {
      if (channel !== undefined) this.channels.delete(channel);
    }
  }

  /// Subscribes to an event; resolves with the function that ends the subscription.
  async listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
    let set = this.listeners.get(event);
    if (!set) {
      set = new Set();
      this.listeners.set(event, set);
    }
    const h = handler as EventHandler;
    set.add(h);
    try {
      await this.invoke("plugin:event|listen", { event });
    } catch (e) {
      set.delete(h);
      throw e;
    }
    let active = true;
    return async () => {
      if (!active) return;
      active = false;
      const current = this.listeners.get(event);
      current?.delete(h);
      if (current && current.size === 0) {
        this.listeners.delete(event);
        await this.invoke("plugin:event|unlisten", { event });
      }
    };
  }

  /// Sends an event to every window (this one included).
  emit(event: string, payload?: unknown): Promise<void> {
    return this.invoke("plugin:event|emit", { event, payload: payload ?? null });
  }

  /// Sends an event to one window.
  emitTo(target: string, event: string, payload?: unknown): Promise<void> {
    return this.invoke("plugin:event|emit_to", { target, event, payload: payload ?? null });
  }

  private deliverEvent(name: string, payload: unknown) {
    const set = this.listeners.get(name);
    if (!set) return;
    for (const h of [...set]) {
      try {
        h(payload);
      } catch (e) {
        console.error(`[bridge] handler of "${name}" failed:`, e);
      }
    }
  }

  private deliverChannel(id: number, message: unknown) {
    const h = this.channels.get(id);
    if (!h) return;  // the call has ended; late messages have nowhere to go
    try {
      h(message);
    } catch (e) {
      console.error("[bridge] channel handler failed:", e);
    }
  }
}

export interface PhysicalSize {
  width: number;
  height: number;
}
export interface PhysicalPosition {
  x: number;
  y: number;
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
  setSize(size: PhysicalSize) { return this.call("set_size", { width: size.width, height: size.height }); }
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
}

const pageHost: BridgeHost = typeof window !== "undefined" ? (window as unknown as BridgeHost) : {};
const bridge = new Bridge(pageHost);
const currentWindow = new CurrentWindow(bridge);

export const invoke = bridge.invoke.bind(bridge);
export const listen = bridge.listen.bind(bridge);
export const emit = bridge.emit.bind(bridge);
export const emitTo = bridge.emitTo.bind(bridge);
export function getCurrentWindow(): CurrentWindow {
  return currentWindow;
}
