// The technical diagnostics drawer: the local database, the configuration
// layers and the parameters in effect, with the station purge's place.
import { useEffect, type ReactNode } from "react";
import type { UseDatabase } from "../../database";
import type { ConfigResult } from "../../services/config/ExternalConfig";
import { SOURCE_DEFAULT } from "../../services/config/ExternalConfig";
import { sessionTimeoutText } from "../../services/shell/session";
import { DEFAULT_CONFIG, type ExternalConfig } from "../../services/theme/ThemeCatalog";
import { PurgeCard } from "../emergency/PurgeCard";

export interface Technician {
  nome: string;
  cpf: string;
}

const DATABASE_FILE = "mirtande.sqlite";

function Card({ children, className = "" }: { children: ReactNode; className?: string }) {
  return (
    <section
      className={`rounded-lg border border-brand-border bg-brand-surface p-4 text-brand-text shadow-sm ${className}`}
    >
      {children}
    </section>
  );
}

function Counter({ label, hint, value }: { label: string; hint: string; value: number }) {
  return (
    <div className="rounded border border-brand-border bg-brand-surface-subtle p-2">
      <p className="text-xs font-semibold">{label}</p>
      <p className="text-lg font-bold">{value}</p>
      <p className="text-xs text-brand-muted">{hint}</p>
    </div>
  );
}

function ParameterCard({
  name,
  title,
  description,
  value,
  overridden,
}: {
  name: keyof ExternalConfig;
  title: string;
  description: string;
  value: string;
  overridden: boolean;
}) {
  return (
    <div className="rounded border border-brand-border bg-brand-surface-subtle p-3" data-testid={`parametro-${name}`}>
      <p className="flex flex-wrap items-center gap-2 font-mono text-xs">
        {name}
        {overridden && (
          <span className="rounded bg-blue-100 px-1.5 py-0.5 font-sans text-xs font-semibold text-blue-900">
            Override
          </span>
        )}
      </p>
      <p className="font-semibold">{title}</p>
      <p className="text-xs text-brand-muted">{description}</p>
      <p className="mt-1 break-all font-mono text-sm">{value}</p>
    </div>
  );
}

export function DiagnosticsDrawer({
  database,
  configResult,
  reloadConfig,
  technician,
}: {
  database: UseDatabase;
  configResult: ConfigResult;
  reloadConfig: () => void;
  technician: Technician | null;
}) {
  const { status, stats, storageType, refreshStats } = database;
  // The counts read when the shell started are stale by the time a technician looks: read them on opening.
  useEffect(() => {
    void refreshStats();
  }, [refreshStats]);
  const config = configResult.config;
  const overrides = Object.keys(configResult.rawOverrides ?? {}).length;
  const differs = (key: keyof typeof DEFAULT_CONFIG) => config[key] !== DEFAULT_CONFIG[key];
  return (
    <section
      data-testid="diagnostic-drawer"
      aria-label="Diagnóstico técnico"
      className="animate-fade-in mt-6 grid gap-4 md:grid-cols-2"
    >
      {technician && (
        <p data-testid="banner-tecnico-autenticado" className="rounded bg-brand-surface p-2 text-sm md:col-span-2">
          Usuário: {technician.nome}
        </p>
      )}
      <Card>
        <p className="text-xs font-semibold uppercase tracking-wide text-brand-muted">Persistência Relacional Local</p>
        <p
          className="mt-1 inline-block rounded-full bg-brand-surface-hover px-2 py-0.5 text-xs font-semibold"
          data-testid="pilula-sqlite"
        >
          {status === "connected" ? `SQLite: Conectado (${stats.totalRegistros} reg)` : "SQLite: Conectando..."}
        </p>
        <h3 className="mt-2 font-bold">
          Banco de Dados SQLite: <code>{DATABASE_FILE}</code>
        </h3>
        <p className="text-sm text-brand-muted">
          Runtime de armazenamento: {storageType} • Total de registros indexados: {stats.totalRegistros}
        </p>
        <button
          type="button"
          className="acao mt-2"
          title="Recarregar e verificar integridade do banco"
          onClick={() => void database.reload()}
        >
          Sincronizar Banco
        </button>
        <div className="mt-3 grid grid-cols-2 gap-2 lg:grid-cols-3">
          <Counter label="Usuários (4 Papéis)" hint="Corretor, Chefe, Superv, Admin" value={stats.usuarios} />
          <Counter label="Sessões (TTL)" hint="Sessão offline temporizada" value={stats.sessaoUsuario} />
          <Counter label="Disciplinas" hint="Vestibular Estadual ORVANE" value={stats.disciplinas} />
          <Counter label="Questões / Critérios" hint="10 questões por disciplina" value={stats.estruturasQuestoes} />
          <Counter label="Justificativas de Zero" hint="Motivos regulamentares" value={stats.justificativasZero} />
          <Counter label="Configurações Locais" hint="Parâmetros SQLite" value={stats.configuracoesLocais} />
        </div>
      </Card>
      <Card>
        <h3 className="font-bold">Sistema de Configuração em Camadas</h3>
        <p className="text-sm text-brand-muted">
          Parametrização dinâmica com resolução de prioridades: Defaults de Build → mirtande.conf (Portátil / AppData)
        </p>
        <button type="button" className="acao mt-2" onClick={reloadConfig}>
          Recarregar Configuração
        </button>
        <div className="mt-3 grid gap-2">
          <div className="rounded border border-brand-border bg-brand-surface-subtle p-2">
            <p className="text-xs font-semibold">Origem Ativa</p>
            <p>{configResult.source === SOURCE_DEFAULT ? "Padrão Embutido (Build)" : configResult.source}</p>
            {configResult.sourcePath && (
              <p className="break-all font-mono text-xs text-brand-muted">{configResult.sourcePath}</p>
            )}
          </div>
          <div className="rounded border border-brand-border bg-brand-surface-subtle p-2">
            <p className="text-xs font-semibold">Status de Sobrescrita</p>
            {configResult.isOverridden ? (
              <>
                <p>Override Ativo (Personalizado)</p>
                <p className="text-xs text-brand-muted">{overrides} parâmetro(s) sobreposto(s)</p>
              </>
            ) : (
              <>
                <p>Valores Canônicos de Fábrica</p>
                <p className="text-xs text-brand-muted">Nenhum override externo aplicado</p>
              </>
            )}
          </div>
          <div className="rounded border border-brand-border bg-brand-surface-subtle p-2">
            <p className="text-xs font-semibold">Isolamento do Sistema</p>
            <p>User-Space (Sem UAC)</p>
            {configResult.environment === "Produção" && (
              <p className="text-xs text-brand-muted">
                Ambiente: {configResult.environment} • Sem gravação na pasta de instalação (Garantia ORVANE)
              </p>
            )}
          </div>
        </div>
      </Card>
      <Card className="md:col-span-2">
        <h3 className="font-bold">Parâmetros Ativos de Execução</h3>
        <div className="mt-2 grid gap-2 md:grid-cols-2">
          <ParameterCard
            name="baseUrlServidor"
            title="API Central ORVANE"
            description="Endpoint de autenticação e despacho transacional de notas."
            value={config.baseUrlServidor}
            overridden={differs("baseUrlServidor")}
          />
          <ParameterCard
            name="exibirBarraCota"
            title="Indicador de Meta Diária"
            description="Exibe barra de progresso de envelopes corrigidos no presencial."
            value={config.exibirBarraCota ? "HABILITADO" : "DESABILITADO (Padrão)"}
            overridden={differs("exibirBarraCota")}
          />
          <ParameterCard
            name="habilitarBeepSonoro"
            title="Alerta Sonoro de Confirmação (Bipe)"
            description="Emite sinal acústico ao capturar código de barras pelo scanner ótico e ao confirmar nota máxima."
            value={config.habilitarBeepSonoro ? "ATIVO (Padrão)" : "SILENCIOSO"}
            overridden={differs("habilitarBeepSonoro")}
          />
          <ParameterCard
            name="timeoutSessaoMinutos"
            title="Tempo Limite da Sessão Offline (TTL)"
            description="Período máximo de validade do token local em caso de isolamento ou oscilação de rede."
            value={sessionTimeoutText(config.timeoutSessaoMinutos)}
            overridden={differs("timeoutSessaoMinutos")}
          />
        </div>
      </Card>
      <PurgeCard db={database.db} tecnico={technician} />
    </section>
  );
}
