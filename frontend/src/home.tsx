import { backendApi, startPage } from "./shared";
import { HomeApp } from "./home/HomeApp";
import { applyThemeMode, initTheme } from "./home/theme";
import "./styles/theme.css";
import "./home/home.css";

initTheme();
backendApi.getQuickSettings().then(
  (s) => s && applyThemeMode(s.theme),
  (e) => console.error("тема: настройки не прочитались:", e),
);
document.body.classList.add("home-body");
startPage(<HomeApp />);
