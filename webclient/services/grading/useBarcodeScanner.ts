// Listens to the barcode reader while the caller asks for it and the shell
// lets the grading screens listen (not while supervision covers them). The
// key handler itself runs synchronously; callbacks may change between renders.
import { useContext, useEffect, useLayoutEffect, useRef } from "react";
import { ScannerActiveContext } from "../shell/scanner";
import { createBurstDetector, type BarcodeScannerOptions } from "./barcodeScanner";

export function useBarcodeScanner(options: BarcodeScannerOptions): void {
  const allowed = useContext(ScannerActiveContext);
  const latest = useRef(options);
  useLayoutEffect(() => {
    latest.current = options;
  });
  const listening = options.ativo && allowed;
  const capture = options.faseCaptura === true;
  useEffect(() => {
    if (!listening) return;
    const detector = createBurstDetector(() => latest.current);
    const onKey = (e: KeyboardEvent) => detector.handleKey(e);
    window.addEventListener("keydown", onKey, capture);
    return () => {
      window.removeEventListener("keydown", onKey, capture);
      detector.dispose();
    };
  }, [listening, capture]);
}
