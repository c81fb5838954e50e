// A page-side probe for "content first": run `watchFirstFrames` in the page (it takes one argument, a
// list of selectors) before the action that opens something. For each selector, the first time a
// matching element is in the document, the probe waits for the next animation frame (the frame that
// will show it) and notes in `window.__firstFrames[selector]` how opaque the element is in that frame
// (its own opacity times its ancestors') and whether it holds any text. No timing is involved: an
// entrance that starts from transparent shows up as an opacity below 1 however fast the machine is.
export function watchFirstFrames(selectors) {
  const seen = {};
  window.__firstFrames = seen;
  const opacity = (el) => {
    let o = 1;
    for (let e = el; e; e = e.parentElement) o *= Number(getComputedStyle(e).opacity);
    return o;
  };
  const look = () => {
    for (const sel of selectors) {
      if (sel in seen) continue;
      const el = document.querySelector(sel);
      if (!el) continue;
      seen[sel] = null;
      requestAnimationFrame(() => {
        seen[sel] = { opacity: Math.round(opacity(el) * 1000) / 1000, text: (el.textContent ?? "").trim().length > 0 };
      });
    }
    if (selectors.every((s) => s in seen)) observer.disconnect();
  };
  const observer = new MutationObserver(look);
  observer.observe(document.documentElement, { childList: true, subtree: true });
  look();
  return true;
}

/// In the page: the notes so far when every selector has one, else null.
export function firstFramesSeen(selectors) {
  const seen = window.__firstFrames ?? {};
  return selectors.every((s) => seen[s]) ? seen : null;
}
