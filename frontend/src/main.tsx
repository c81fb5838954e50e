// The overlay page (window "main"): the older storage keys are copied first, then the meeting
// overlay is drawn inside the error boundary.
import { startPage } from "./shared/page";
import { OverlayApp } from "./overlay/OverlayApp";
import "./styles/theme.css";
import "./overlay/overlay.css";

startPage(<OverlayApp />, { migrateStorage: true });
