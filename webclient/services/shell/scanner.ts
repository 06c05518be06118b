// Whether the grading screens may listen to the barcode reader: true except
// while the supervision panel covers the grading area.
import { createContext, useContext } from "react";

export const ScannerActiveContext = createContext(true);

export function useScannerActive(): boolean {
  return useContext(ScannerActiveContext);
}
