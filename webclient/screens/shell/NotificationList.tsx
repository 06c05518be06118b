// The notice list: a fixed landmark at the top right of the window, above
// every other layer. Error notices are announced as alerts, the others as
// status messages; each can be dismissed, and one with an action opens it.
import { dismissNotice, useNotices, type Notice } from "../../services/notices";

function NoticeItem({ notice }: { notice: Notice }) {
  const tipo = notice.tipo ?? "sucesso";
  return (
    <div
      role={tipo === "erro" ? "alert" : "status"}
      data-testid="notificacao"
      className={`notificacao notificacao-${tipo} animate-fade-in pointer-events-auto flex items-start gap-3 rounded-lg bg-brand-surface p-3 text-brand-text shadow-lg`}
    >
      <div className="min-w-0 flex-1">
        <p className="break-words font-bold">{notice.mensagem}</p>
        {notice.acao && (
          <button type="button" className="acao mt-2 min-h-0 px-3 py-1 text-sm" onClick={() => notice.acao?.()}>
            Abrir contexto
          </button>
        )}
      </div>
      <button
        type="button"
        aria-label="Fechar notificação"
        className="rounded px-2 text-lg leading-none text-brand-muted hover:bg-brand-surface-hover"
        onClick={() => dismissNotice(notice.id)}
      >
        ×
      </button>
    </div>
  );
}

export function NotificationList() {
  const notices = useNotices();
  return (
    <section
      aria-label="Notificações"
      className="pointer-events-none fixed right-4 top-4 z-[2147483647] flex max-h-[80vh] w-[28rem] max-w-[calc(100vw-2rem)] flex-col gap-2 overflow-y-auto"
    >
      {notices.map((notice) => (
        <NoticeItem key={notice.id} notice={notice} />
      ))}
    </section>
  );
}
