// The page's first script. The document has drawn the start screen with the
// style sheet below; the web client is loaded only once that frame is on
// screen, so that reading its code does not hold the first frame back.
import "./index.css";
import "./services/theme/theme.css";

let started = false;

function load(): void {
  if (started) return;
  started = true;
  void import("./main");
}

requestAnimationFrame(() => setTimeout(load, 0));
// A window that draws no frames (hidden at start) still gets the web client.
setTimeout(load, 500);
