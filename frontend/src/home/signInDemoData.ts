// What the sign-in screen's demonstration of the overlay shows.

export const DEMO_LINES = [
  { id: "demo-l1", who: "K" as const, t: "00:08", text: "В целом понимаю, что вы предлагаете. Но цена нас, если честно, не очень устраивает." },
  { id: "demo-l2", who: "M" as const, t: "00:16", text: "А с чем сравнивали по цене?" },
  { id: "demo-l3", who: "K" as const, t: "00:22", text: "Не буду называть, но за похожий функционал просят почти вдвое меньше." },
  { id: "demo-l4", who: "M" as const, t: "00:30", text: "Понятно. А что в их предложении входит и чего там нет?" },
  {
    id: "demo-l5",
    who: "K" as const,
    t: "00:38",
    text: "Если честно, до деталей не доходили — увидели цену и решили сначала с вами поговорить.",
  },
];

export const DEMO_CARD = {
  id: "demo-help",
  kind: "help",
  when: "14:22",
  elapsed: "1,9 с",
  body: [
    "**Реплика:**",
    "Давайте я покажу не цену, а разбивку — что входит в сумму и что докупается отдельно: доработки, миграция, обучение, поддержка. Сравните не ценники, а полные пакеты. Если у конкурента дешевле в той же конфигурации — буду первым, кто это признаёт.",
    "",
    "**Опора:**",
    "- «До деталей не доходили» (00:38) — клиент сравнивает по обложке. Можно мягко обернуть в свою пользу.",
    "- «Почти вдвое меньше» (00:22) — без расшифровки это выглядит как переплата. Расшифровка закроет 80% сомнения.",
  ].join("\n"),
};

/// The panel's scale in its area: fits with 8 px around, never above 0.85 nor below 0.35.
export function demoScale(W: number, H: number, w: number, h: number): number {
  if (![W, H, w, h].every((v) => Number.isFinite(v) && v > 0)) return 0.85;
  const s = Math.min(0.85, (W - 16) / w, (H - 16) / h);
  return Math.round(Math.max(0.35, s) * 1000) / 1000;
}
