// The application below the theme: the session context around the shell.
import { AppShell } from "./screens/shell/AppShell";
import { AuthProvider } from "./services/auth";

export { APP_TITLE, APP_VERSION } from "./screens/shell/Header";

export default function App() {
  return (
    <AuthProvider>
      <AppShell />
    </AuthProvider>
  );
}
