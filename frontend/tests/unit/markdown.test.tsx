// @vitest-environment jsdom
import { cleanup, render, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { AnswerMarkdown, ChatMarkdown, prepareAnswerMarkdown } from "../../src/shared/markdown/Markdown";

afterEach(cleanup);

/// Resolves once every formula in `c` is typeset (the typesetter loads with the first formula).
async function formulasSet(c: HTMLElement) {
  await waitFor(() => {
    expect(c.querySelector(".tul-md-math-pending")).toBeNull();
    expect(c.querySelector(".katex, .katex-error")).not.toBeNull();
  }, { timeout: 10000 });
}

const renderers = [
  ["AnswerMarkdown", (t: string) => render(<AnswerMarkdown text={t} />).container],
  ["ChatMarkdown", (t: string) => render(<ChatMarkdown text={t} />).container],
] as const;

describe.each(renderers)("%s safety", (_name, draw) => {
  it.each([
    ["a raw image with a handler", 'До <img src="x" onerror="window.__pwned=1"> после'],
    ["a raw script block", "<script>window.__pwned = 1</script>\n\nтекст"],
    ["a raw link", '<a href="https://evil.example">ссылка</a>'],
    ["an iframe", '<iframe src="https://evil.example"></iframe>'],
  ])("renders no raw HTML: %s", (_case, text) => {
    const c = draw(text);
    expect(c.querySelector("img, script, iframe, a")).toBeNull();
    expect(c.querySelector("[onerror]")).toBeNull();
    expect((window as unknown as { __pwned?: number }).__pwned).toBeUndefined();
  });

  it.each([
    ["[нажми](javascript:alert(1))", "нажми"],
    ["<javascript:alert(1)>", null],
    ["https://example.com/path", "https://example.com/path"],
    ["[ссылка](https://example.com)", "ссылка"],
    ["![](javascript:alert(1))", null],
  ])("links are text without an address: %s", (text, shown) => {
    const c = draw(text);
    expect(c.querySelector("a, [href], [src]")).toBeNull();
    if (shown) expect(c.querySelector(".tul-md-a")?.textContent).toBe(shown);
  });

  it.each([
    "$\\href{javascript:alert(1)}{x}$",
    "$\\url{https://evil.example}$",
    "$$\\htmlData{foo=bar}{x}$$",
    "$\\includegraphics{https://evil.example/a.png}$",
  ])("formulas run with trust off: %s", async (text) => {
    const c = draw(text);
    await formulasSet(c);
    expect(c.querySelector("a, [href], img, [data-foo]")).toBeNull();
  });

  it("a formula that fails is shown as an error text, and runaway macros stop", async () => {
    const c = draw("Итог: $\\frac{1}{$ и $\\def\\a{\\a\\a}\\a$ конец");
    await formulasSet(c);
    expect(c.textContent).toContain("конец");
    expect(c.querySelectorAll(".katex-error").length).toBeGreaterThan(0);
  });
});

describe("answer markdown elements", () => {
  it("maps elements to the tul-md classes", async () => {
    const c = render(
      <AnswerMarkdown
        text={[
          "**Главное**",
          "",
          "# Заголовок",
          "",
          "Обычный абзац с `кодом` и ~~зачёркнутым~~.",
          "",
          "- один",
          "- два",
          "",
          "3. три",
          "4. четыре",
          "",
          "- [x] сделано",
          "- [ ] нет",
          "",
          "> цитата",
          "",
          "---",
          "",
          "```ts",
          "const a = 1;",
          "```",
          "",
          "| a | b |",
          "|---|---|",
          "| 1 | 2 |",
          "",
          "![схема](https://example.com/a.png) и ![](https://example.com/b.png)",
          "",
          "$E = mc^2$",
        ].join("\n")}
      />,
    ).container;
    await formulasSet(c);
    expect(Array.from(c.querySelectorAll(".tul-md-h")).map((e) => e.textContent)).toEqual(["Главное", "Заголовок"]);
    expect(c.querySelector(".tul-md-p code.tul-md-code")?.textContent).toBe("кодом");
    expect(c.querySelector(".tul-md-p del")?.textContent).toBe("зачёркнутым");
    expect(c.querySelectorAll("ul.tul-md-ul").length).toBe(2);
    expect(c.querySelector("ol.tul-md-ol")?.getAttribute("start")).toBe("3");
    expect(Array.from(c.querySelectorAll(".tul-md-task")).map((e) => [e.textContent, e.getAttribute("aria-hidden")])).toEqual([
      ["☑ ", "true"],
      ["☐ ", "true"],
    ]);
    expect(c.querySelector("input")).toBeNull();
    expect(c.querySelector("blockquote.tul-md-quote")?.textContent?.trim()).toBe("цитата");
    expect(c.querySelector("hr.tul-md-hr")).not.toBeNull();
    const code = c.querySelector("pre.tul-md-pre > code")!;
    expect(code.className).toBe("language-ts");
    expect(code.textContent).toBe("const a = 1;\n");
    expect(c.querySelector(".tul-md-table-wrap > table.tul-md-table")).not.toBeNull();
    expect(Array.from(c.querySelectorAll(".tul-md-img")).map((e) => e.textContent)).toEqual(["схема"]);
    expect(c.querySelector(".katex")).not.toBeNull();
  });

  it("keeps single line breaks of prose (not of code) and spaces a bold span glued to the next word", () => {
    const c = render(<AnswerMarkdown text={"строка один\nстрока *два\nтри*\n\n**Итог**дальше\n\n```\na\nb\n```"} />).container;
    const p = c.querySelector(".tul-md-p")!;
    expect(p.innerHTML).toBe("строка один<br>\nстрока <em>два<br>\nтри</em>");
    expect(c.querySelector("pre")!.textContent).toBe("a\nb\n");
    expect(c.querySelector("strong")?.textContent).toBe("Итог");
  });

  it("chat markdown keeps heading levels and shows images as bracketed text", () => {
    const c = render(<ChatMarkdown text={"## Раздел\n\n**Жирный абзац**\n\n![схема](https://e.x/a.png)"} />).container;
    expect(c.querySelector(".tul-md-h2")?.textContent).toBe("Раздел");
    expect(c.querySelector(".tul-md-p strong")?.textContent).toBe("Жирный абзац");
    expect(c.querySelector(".tul-md-img")?.textContent).toBe("[схема]");
  });
});

describe("answer text preparation", () => {
  it.each([
    ["**Итог**дальше", "**Итог** дальше"],
    ["**Итог**2", "**Итог** 2"],
    ["**Итог**_x", "**Итог** _x"],
    ["**Итог**, дальше", "**Итог**, дальше"],
    ["** Итог**дальше", "** Итог**дальше"],
  ])("%j → %j", (input, out) => {
    expect(prepareAnswerMarkdown(input)).toBe(out);
  });
});
