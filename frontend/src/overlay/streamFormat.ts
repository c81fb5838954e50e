// The light markdown of an answer that is still streaming: a line-by-line classification that never
// waits for the rest of the text, so a half-written answer is already laid out. Pure; drawn by
// StreamingText.

export type InlineKind = "text" | "b" | "i" | "bi" | "s" | "code" | "link";
export interface Inline {
  kind: InlineKind;
  text: string;
}

export type Block =
  | { type: "pre"; text: string }
  | { type: "hr" }
  | { type: "ul"; items: Inline[][] }
  | { type: "ol"; start: number; items: Inline[][] }
  | { type: "quote"; lines: Inline[][] }
  | { type: "h"; inline: Inline[] }
  | { type: "space" }
  | { type: "p"; inline: Inline[] };

const WORD_AFTER = "A-Za-zА-Яа-яЁё0-9_";
const CLOSING_BOLD_GLUED = new RegExp(`(\\*\\*[^\\s*][^*]*\\*\\*)(?=[${WORD_AFTER}])`, "g");
export const spaceAfterBold = (text: string) => text.replace(CLOSING_BOLD_GLUED, "$1 ");

// First match from the left wins; at one position the earlier alternative wins.
const INLINE =
  /\[([^\]\n]+)\]\(([^)\s]+)\)|\*\*\*([^*\n]+)\*\*\*|\*\*([^*\n]+)\*\*|__([^_\n]+)__|~~([^~\n]+)~~|\*(?![\s*])([^*\n]*?[^\s*])\*|`([^`\n]+)`/g;

export function parseInline(line: string): Inline[] {
  const out: Inline[] = [];
  let last = 0;
  for (const m of line.matchAll(INLINE)) {
    const at = m.index ?? 0;
    if (at > last) out.push({ kind: "text", text: line.slice(last, at) });
    if (m[1] !== undefined) out.push({ kind: "link", text: m[1] });
    else if (m[3] !== undefined) out.push({ kind: "bi", text: m[3] });
    else if (m[4] !== undefined) out.push({ kind: "b", text: m[4] });
    else if (m[5] !== undefined) out.push({ kind: "b", text: m[5] });
    else if (m[6] !== undefined) out.push({ kind: "s", text: m[6] });
    else if (m[7] !== undefined) out.push({ kind: "i", text: m[7] });
    else out.push({ kind: "code", text: m[8] });
    last = at + m[0].length;
  }
  if (last < line.length) out.push({ kind: "text", text: line.slice(last) });
  return out;
}

const FENCE = /^\s*```\s*[\w+#.-]*\s*$/;
const RULE = /^\s*(?:-{3,}|\*{3,}|_{3,})\s*$/;
const BULLET = /^\s*[-*—–] (.*)$/;
const NUMBERED = /^\s*(\d+)[.)] (.*)$/;
const QUOTE = /^\s*> ?(.*)$/;
const HEADING = /^\s*#{1,6} (.*)$/;

/// A whole line in bold: "**…**" or "__…__" with no other pair inside, longer than 4 characters.
function boldLine(line: string): string | undefined {
  const t = line.trim();
  if (t.length <= 4) return undefined;
  for (const d of ["**", "__"]) {
    const c = d[0];
    if (!t.startsWith(d) || !t.endsWith(d)) continue;
    if (t[2] === c || t[t.length - 3] === c) continue; // three, not two
    const inner = t.slice(2, -2);
    if (inner.includes(d)) continue;
    return inner;
  }
  return undefined;
}

export function formatStreaming(text: string): Block[] {
  const blocks: Block[] = [];
  let code: string[] | undefined;
  let list: Extract<Block, { type: "ul" | "ol" | "quote" }> | undefined;
  const close = () => {
    if (list) blocks.push(list);
    list = undefined;
  };
  for (const line of spaceAfterBold(text).split("\n")) {
    if (code) {
      if (FENCE.test(line)) {
        blocks.push({ type: "pre", text: code.join("\n") });
        code = undefined;
      } else code.push(line);
      continue;
    }
    if (FENCE.test(line)) {
      close();
      code = [];
      continue;
    }
    if (RULE.test(line)) {
      close();
      blocks.push({ type: "hr" });
      continue;
    }
    let m = BULLET.exec(line);
    if (m) {
      if (list?.type !== "ul") {
        close();
        list = { type: "ul", items: [] };
      }
      list.items.push(parseInline(m[1]));
      continue;
    }
    m = NUMBERED.exec(line);
    if (m) {
      if (list?.type !== "ol") {
        close();
        list = { type: "ol", start: Number(m[1]), items: [] };
      }
      list.items.push(parseInline(m[2]));
      continue;
    }
    m = QUOTE.exec(line);
    if (m) {
      if (list?.type !== "quote") {
        close();
        list = { type: "quote", lines: [] };
      }
      list.lines.push(parseInline(m[1]));
      continue;
    }
    close();
    m = HEADING.exec(line);
    if (m) {
      blocks.push({ type: "h", inline: parseInline(m[1]) });
      continue;
    }
    const bold = boldLine(line);
    if (bold !== undefined) blocks.push({ type: "h", inline: parseInline(bold) });
    else if (line.trim() === "") blocks.push({ type: "space" });
    else blocks.push({ type: "p", inline: parseInline(line) });
  }
  close();
  if (code) blocks.push({ type: "pre", text: code.join("\n") });
  return blocks;
}
