// The page's entry: the update input guard first, then the configuration,
// the session service, the theme, the session context and the shell.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import App from "./App";
import { boot } from "./boot";
import { ConfigErrorScreen, ConfigLoadingScreen } from "./screens/ConfigErrorScreen";
import { installUpdateInputBlocker } from "./services/update";
import { CurrentThemeProvider } from "./services/theme/ThemeProvider";
import { authService } from "./services/auth";
// the document vault joins sign-in, sign-out and password changes when it loads
import "./services/vault";
import { hashPassword } from "./services/central/passwords";
import { exposeForTests, exposeLazilyForTests } from "./testHandle";
// the open documents are released at every identity change, loaded or not
import "./services/documents/release";
import { failNextScreenLoad } from "./screens/lazyScreen";

// the build drops this block (and the handle) unless it is a test build
if (typeof __MX_TEST_BUILD__ !== "undefined" && __MX_TEST_BUILD__) {
  exposeForTests({ authService, hashPassword, telas: { falharProximaCarga: failNextScreenLoad } });
  exposeLazilyForTests("viewer", () => import("./screens/viewer/testMount"));
  exposeLazilyForTests("grading", () =>
    import("./screens/grading/testEntries").then((m) => m.gradingTestEntries.grading),
  );
  exposeLazilyForTests("preload", () => import("./services/preload"));
  exposeLazilyForTests("sync", () => import("./services/sync/SyncEngine"));
}

installUpdateInputBlocker(window);

async function start() {
  const root = createRoot(document.getElementById("root")!);
  root.render(<ConfigLoadingScreen />);
  const state = await boot();
  root.render(
    <StrictMode>
      {state.stopMessage !== undefined ? (
        <ConfigErrorScreen message={state.stopMessage} />
      ) : (
        <CurrentThemeProvider>
          <App />
        </CurrentThemeProvider>
      )}
    </StrictMode>,
  );
}

void start();
