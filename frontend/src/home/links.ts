// Ids in back-end paths and routes.

/// An id placed into a back-end path or a route: percent-encoded as exactly one segment.
/// Ids that would change the path's meaning ("", ".", "..") are refused.
export function pathSegment(id: string): string {
  if (typeof id !== "string" || id === "" || id === "." || id === "..") throw new Error(`недопустимый идентификатор: ${JSON.stringify(id)}`);
  return encodeURIComponent(id);
}

export function meetingRoute(id: string): string {
  return `/meetings/${pathSegment(id)}`;
}
