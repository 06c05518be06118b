// The update notices above the work area, and the overlay that covers the
// page while an update installs.
import { applyUpdate, recordAppVersion, UPDATE_TEXTS, updateBanners, type UpdateBanner } from "../../services/update";
import type { UpdateState } from "../../services/update";

function Banner({ banner, onDismiss }: { banner: UpdateBanner; onDismiss: () => void }) {
  const box = "animate-fade-in rounded-lg border p-4 shadow-sm";
  switch (banner.kind) {
    case "post-update":
      return (
        <div
          role="status"
          data-testid="aviso-atualizacao-concluida"
          className={`${box} flex items-start gap-3 border-green-700 bg-green-50 text-green-950`}
        >
          <div className="flex-1">
            <p className="font-bold">{banner.title}</p>
            <p>{banner.text}</p>
          </div>
          <button
            type="button"
            aria-label={banner.closeLabel}
            className="rounded px-2 text-lg leading-none"
            onClick={onDismiss}
          >
            ×
          </button>
        </div>
      );
    case "version-error":
      return (
        <div
          role="alert"
          className={`${box} flex flex-wrap items-center gap-3 border-amber-600 bg-amber-50 text-amber-950`}
        >
          <p className="flex-1">{banner.text}</p>
          <button type="button" className="acao" onClick={() => void recordAppVersion()}>
            {banner.actionLabel}
          </button>
        </div>
      );
    case "recovery":
      return (
        <div
          role="alert"
          data-testid="aviso-falha-atualizacao"
          className={`${box} flex flex-wrap items-center gap-3 border-red-700 bg-red-50 text-red-950`}
        >
          <p className="flex-1">
            <span className="font-bold">{banner.title}</span> {banner.error}
          </p>
          <button
            type="button"
            className="acao acao-primaria"
            data-update-recovery=""
            disabled={banner.disabled}
            onClick={() => void applyUpdate()}
          >
            {banner.actionLabel}
          </button>
        </div>
      );
    case "downloaded":
      return (
        <div
          role="status"
          data-testid="aviso-nova-versao"
          className={`${box} flex flex-wrap items-center gap-3 border-brand-primary bg-brand-surface`}
        >
          <div className="flex-1">
            <p className="font-bold">{banner.title}</p>
            <p className="text-sm text-brand-muted">{banner.text}</p>
          </div>
          <button type="button" className="acao acao-primaria" onClick={() => void applyUpdate()}>
            {banner.actionLabel}
          </button>
        </div>
      );
    case "postponed":
      return (
        <div
          role="status"
          data-testid="aviso-atualizacao-adiada"
          className={`${box} border-brand-border bg-brand-surface`}
        >
          <p>{banner.text}</p>
        </div>
      );
    case "release-notes":
      return (
        <details className={`${box} border-brand-border bg-brand-surface`}>
          <summary className="cursor-pointer font-semibold">{banner.title}</summary>
          <div
            role="region"
            aria-label={banner.label}
            tabIndex={0}
            className="mt-2 max-h-48 overflow-y-auto whitespace-pre-line text-sm"
          >
            {banner.notes}
          </div>
        </details>
      );
  }
}

export function UpdateBanners({
  state,
  postUpdateDismissed,
  onDismissPostUpdate,
}: {
  state: UpdateState;
  postUpdateDismissed: boolean;
  onDismissPostUpdate: () => void;
}) {
  const banners = updateBanners(state, postUpdateDismissed);
  if (banners.length === 0) return null;
  return (
    <div className="flex flex-col gap-3" data-testid="avisos-atualizacao">
      {banners.map((banner) => (
        <Banner key={banner.kind} banner={banner} onDismiss={onDismissPostUpdate} />
      ))}
    </div>
  );
}

export function UpdateOverlay() {
  return (
    <div
      role="status"
      data-testid="sobreposicao-atualizacao"
      className="fixed inset-0 z-[2147483646] flex items-center justify-center bg-black/60 p-8"
    >
      <p className="rounded-lg bg-brand-surface px-6 py-4 text-lg font-semibold text-brand-text shadow-xl">
        {UPDATE_TEXTS.installingOverlay}
      </p>
    </div>
  );
}
