import { describe, expect, it } from "vitest";
import { formatStreaming, parseInline } from "../../src/overlay/streamFormat";

describe("streaming formatter: lines", () => {
  it.each([
    ["**Итог**", [{ type: "h", inline: [{ kind: "text", text: "Итог" }] }]],
    ["**Итог**:", [{ type: "p", inline: [{ kind: "b", text: "Итог" }, { kind: "text", text: ":" }] }]],
    ["***Итог***", [{ type: "p", inline: [{ kind: "bi", text: "Итог" }] }]],
    ["**a** и **b**", [{ type: "p", inline: [{ kind: "b", text: "a" }, { kind: "text", text: " и " }, { kind: "b", text: "b" }] }]],
    ["## Шаги", [{ type: "h", inline: [{ kind: "text", text: "Шаги" }] }]],
    ["---", [{ type: "hr" }]],
    ["", [{ type: "space" }]],
  ] as const)("%j", (text, blocks) => expect(formatStreaming(text)).toEqual(blocks));

  it("groups lists and quotes and ends them at another kind", () => {
    const blocks = formatStreaming("- один\n— два\n3) три\n4. четыре\n> цитата\nтекст");
    expect(blocks.map((b) => b.type)).toEqual(["ul", "ol", "quote", "p"]);
    expect(blocks[1]).toMatchObject({ type: "ol", start: 3 });
    expect((blocks[0] as { items: unknown[] }).items.length).toBe(2);
  });

  it("collects code blocks, closed or still open at the end", () => {
    expect(formatStreaming("```ts\nconst a = 1;\n  b\n```\nпосле")).toEqual([
      { type: "pre", text: "const a = 1;\n  b" },
      { type: "p", inline: [{ kind: "text", text: "после" }] },
    ]);
    expect(formatStreaming("```\n- не список")).toEqual([{ type: "pre", text: "- не список" }]);
  });

  it("spaces a bold span glued to the next word", () => {
    expect(formatStreaming("**Цена**договорная")[0]).toEqual({
      type: "p",
      inline: [{ kind: "b", text: "Цена" }, { kind: "text", text: " договорная" }],
    });
  });
});

describe("streaming formatter: inline marks", () => {
  it.each([
    ["[сайт](https://example.org) тут", [{ kind: "link", text: "сайт" }, { kind: "text", text: " тут" }]],
    ["~~старое~~ `код`", [{ kind: "s", text: "старое" }, { kind: "text", text: " " }, { kind: "code", text: "код" }]],
    ["a * b * c", [{ kind: "text", text: "a * b * c" }]],
    ["*курсив*", [{ kind: "i", text: "курсив" }]],
    ["__жирный__", [{ kind: "b", text: "жирный" }]],
    ["**не закрыт", [{ kind: "text", text: "**не закрыт" }]],
  ] as const)("%j", (line, inline) => expect(parseInline(line)).toEqual(inline));
});
