// The Content-Security-Policy the application sends with its pages, with the script-src the asset
// table adds (no inline scripts, no shell hashes). `crashOrigin` is the origin of the build's
// crash-report destination (none by default), `siteOrigin` the web platform's (the user's photo).
// The native configuration test checks the same text for the same settings.
export function pagePolicy({ crashOrigin = null, siteOrigin = "https://tulorvane.ru" } = {}) {
  const connect = ["'self'", crashOrigin].filter(Boolean).join(" ");
  const img = ["'self' data: blob:", siteOrigin].filter(Boolean).join(" ");
  return (
    `default-src 'self'; connect-src ${connect}; img-src ${img}; style-src 'self' 'unsafe-inline'; ` +
    "font-src 'self' data:; frame-src 'none'; object-src 'none'; base-uri 'self'; form-action 'self'; " +
    "frame-ancestors 'none'; script-src 'self'"
  );
}

/// The policy of a build with the default settings.
export const PAGE_CSP = pagePolicy();
