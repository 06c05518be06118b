// Whether the password dialogs may reach the central service: the web view
// reports being online and the health poll does not say "offline" (while it
// is still checking, the service counts as reachable).
import { useEffect, useState } from "react";
import type { HealthResult } from "../central/health";

export function isCentralReachable(browserOnline: boolean, status: HealthResult["status"]): boolean {
  return browserOnline && status !== "offline";
}

export function useCentralReachable(status: HealthResult["status"]): boolean {
  const [online, setOnline] = useState(() => (typeof navigator === "undefined" ? true : navigator.onLine !== false));
  useEffect(() => {
    const update = () => setOnline(navigator.onLine !== false);
    window.addEventListener("online", update);
    window.addEventListener("offline", update);
    update();
    return () => {
      window.removeEventListener("online", update);
      window.removeEventListener("offline", update);
    };
  }, []);
  return isCentralReachable(online, status);
}
