// What a signed-out user sees: the welcome text with "Войти" (the browser sign-in), hints while
// it takes long, the failure text, a note on recording other people and, on the right, a live
// demonstration of the meeting overlay over an animated background.

import * as Dialog from "@radix-ui/react-dialog";
import { useEffect, useRef, useState } from "react";
import { useStore } from "../shared";
import { useAuth } from "./auth";
import { AuroraBackground } from "./AuroraBackground";
import { SignInDemo } from "./SignInDemo";
import { SignInFlow } from "./signInFlow";
import { beginTitleBarDrag } from "./titleBar";
import { Icon, Logo } from "./homeUi";

function useSignInFlow() {
  const { login } = useAuth();
  const loginRef = useRef(login);
  loginRef.current = login;
  const [flow] = useState(() => new SignInFlow((fresh) => loginRef.current(fresh)));
  useEffect(() => () => flow.dispose(), [flow]);
  const [viewStore] = useState(() => ({ get: () => flow.state, subscribe: (fn: () => void) => flow.subscribe(fn) }));
  const view = useStore(viewStore);
  return { flow, view };
}

function SignInHint({ level, onReopen }: { level: 0 | 1 | 2; onReopen: () => void }) {
  if (level === 0) return null;
  return (
    <p data-testid="sign-in-hint" className="mt-3 text-[13px] text-muted-foreground">
      {level === 1 ? "Не видите вкладку браузера?" : "Долго не отвечает — попробовать заново?"}{" "}
      <button type="button" onClick={onReopen} className="tul-focus inline-flex items-center gap-1 font-medium text-foreground underline underline-offset-2">
        <Icon name="refresh" className="!text-[15px]" />
        Открыть снова
      </button>
    </p>
  );
}

function AboutDialog({ open, onOpenChange }: { open: boolean; onOpenChange: (v: boolean) => void }) {
  return (
    <Dialog.Root open={open} onOpenChange={onOpenChange}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-50 bg-black/40" />
        <Dialog.Content className="fixed top-1/2 left-1/2 z-50 w-[min(480px,92vw)] -translate-x-1/2 -translate-y-1/2 rounded-xl border border-border bg-popover p-6 text-popover-foreground shadow-xl">
          <Dialog.Title className="mb-3 text-[17px] font-semibold">О записи собеседников</Dialog.Title>
          <Dialog.Description asChild>
            <div className="space-y-3 text-[14px] leading-relaxed">
              <p>
                Перед началом записи разговора уведомите всех участников и получите их явное согласие на обработку персональных данных. Это
                ваша ответственность как организатора разговора.
              </p>
              <p>
                Тулор Ассистент захватывает звук с микрофона и (опционально) системный звук компьютера — голоса собеседников из любого ПО
                телефонии или видеосвязи попадают в обработку.
              </p>
              <p className="text-[12px] text-muted-foreground">
                Подробнее: раздел 4 Условий Тулор Ассистента (Постановление Пленума ВС РФ № 46 от 25.12.2018, ст. 152.2 ГК РФ).
              </p>
            </div>
          </Dialog.Description>
          <Dialog.Close asChild>
            <button type="button" aria-label="Закрыть" className="tul-focus absolute top-3 right-3 rounded-md p-1 hover:bg-muted">
              <Icon name="close" className="!text-[18px]" />
            </button>
          </Dialog.Close>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

export function SignInScreen() {
  const { flow, view } = useSignInFlow();
  const [aboutOpen, setAboutOpen] = useState(false);
  return (
    <div className="relative flex h-screen w-screen overflow-hidden" data-testid="sign-in-screen">
      {/* "Строка заголовка": only a place to drag the window by; assistive technology has nothing to read there. */}
      <div aria-hidden="true" data-testid="sign-in-title-bar" onMouseDown={beginTitleBarDrag} className="absolute inset-x-0 top-0 z-30 h-[52px]" />
      <main aria-label="Вход в Тулор Ассистент" className="relative flex w-1/2 min-w-0 flex-col justify-center bg-muted px-12">
        <Logo className="h-5 self-start" />
        <div className="mt-8 max-w-[560px]">
          <h1 className="text-[44px] leading-[1.05] font-medium tracking-tight">
            Добро пожаловать в
            <br />
            Тулор Ассистент
          </h1>
          <p className="mt-4 text-[15px] leading-relaxed text-muted-foreground">
            ИИ-помощник для онлайн-встреч.
            <br />
            Слушает разговор и подсказывает в реальном времени.
          </p>
          <button
            type="button"
            data-testid="sign-in"
            disabled={view.signingIn}
            aria-busy={view.signingIn || undefined}
            onClick={() => void flow.start()}
            className="home-start tul-focus mt-8 inline-flex h-11 items-center gap-2 rounded-full px-6 text-[15px] font-semibold text-white disabled:cursor-default"
          >
            {view.signingIn ? (
              <>
                <Icon name="progress_activity" className="animate-spin !text-[18px]" />
                Открываем браузер…
              </>
            ) : (
              <>
                Войти
                <Icon name="arrow_forward" className="!text-[18px]" />
              </>
            )}
          </button>
          {/* Room for the error and the hint is kept, so nothing above moves when they appear. */}
          <div className="min-h-[72px]">
            <div aria-live="polite">
              {view.error && (
                <p role="alert" className="mt-4 flex items-start gap-1.5 text-[13px] text-destructive">
                  <Icon name="error" className="mt-px !text-[16px]" />
                  <span data-testid="sign-in-error">{view.error}</span>
                </p>
              )}
            </div>
            {view.signingIn && <SignInHint level={view.hintLevel} onReopen={() => flow.reopen()} />}
          </div>
        </div>
        <button
          type="button"
          onClick={() => setAboutOpen(true)}
          className="tul-focus absolute bottom-6 left-12 text-[12px] text-muted-foreground underline-offset-2 hover:underline"
        >
          О записи собеседников
        </button>
      </main>
      <section
        aria-label="Демо ассистента во время встречи"
        className="relative w-1/2 min-w-0 overflow-hidden"
        style={{
          background:
            "radial-gradient(ellipse 100% 80% at 50% 0%, color-mix(in srgb, var(--blue) 55%, var(--black)) 0%, color-mix(in srgb, var(--blue) 26%, var(--black)) 35%, var(--black) 70%, var(--black) 100%)",
        }}
      >
        <AuroraBackground />
        <SignInDemo />
      </section>
      <AboutDialog open={aboutOpen} onOpenChange={setAboutOpen} />
    </div>
  );
}
