// Addresses the home window builds: the web platform's origin, avatars and back-end path segments.

/// The web platform's site (the same build setting the native side signs in against).
export const SITE_ORIGIN: string =
  ((import.meta as { env?: Record<string, string | undefined> }).env?.VITE_TULOR_SITE_URL ?? "https://tulorvane.ru").replace(/\/+$/, "");

/// A user's photo is loaded only over https from the web platform's own host; a relative path is
/// taken on that host. Anything else (another host, http, data:, javascript:) gives none, and the
/// initials are shown instead.
export function avatarUrl(user: { avatar_url?: unknown; picture?: unknown } | null | undefined, site = SITE_ORIGIN): string | null {
  const raw = user?.avatar_url ?? user?.picture;
  if (typeof raw !== "string" || raw.trim() === "") return null;
  let siteUrl: URL;
  let url: URL;
  try {
    siteUrl = new URL(site);
    url = /^[a-z][a-z0-9+.-]*:/i.test(raw) ? new URL(raw) : new URL(raw, siteUrl.origin + "/");
  } catch {
    return null;
  }
  if (url.protocol !== "https:" || url.host !== siteUrl.host || url.username || url.password) return null;
  return url.href;
}

/// An id placed into a back-end path or a route: percent-encoded as exactly one segment.
/// Ids that would change the path's meaning ("", ".", "..") are refused.
export function pathSegment(id: string): string {
  if (typeof id !== "string" || id === "" || id === "." || id === "..") throw new Error(`недопустимый идентификатор: ${JSON.stringify(id)}`);
  return encodeURIComponent(id);
}

export function meetingRoute(id: string): string {
  return `/meetings/${pathSegment(id)}`;
}
