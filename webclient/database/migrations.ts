// The ordered migration list of the local database `mirtande.sqlite`.
//
// Each entry is applied once, as one guarded transaction, by `runMigrations`
// (migrate.ts), which splits its text into statements with
// `splitMigrationSql`. A trigger's body may hold several statements: its
// closing END must stand in the first column of its line. No text may hold
// "--" or ";" inside quoted text, because the splitter cuts there.

export interface MigrationSource {
  version: number;
  name: string;
  sql: string;
}

// Grade evidence of a special-attention case, written out against a row
// alias. Used by the first form of `bloquear_override_com_notas` (against
// NEW) and by the view `atendimentos_especiais_com_nota` (against e).
function gradeEvidence(c: string): string {
  return `EXISTS (
    SELECT 1 FROM avaliacoes_locais a
    WHERE a.servidor_url = ${c}.servidor_url
      AND a.disciplina_id = ${c}.disciplina_id
      AND (a.cod_evento IS NULL OR a.cod_evento = ${c}.cod_evento)
      AND (a.cod_disciplina IS NULL OR a.cod_disciplina = ${c}.cod_disciplina)
      AND (
        (a.id_prova_envelope = ${c}.id_prova_envelope
          AND a.cod_evento = ${c}.cod_evento
          AND a.cod_disciplina = ${c}.cod_disciplina)
        OR (${c}.prova_envelope_id IS NOT NULL AND ${c}.prova_envelope_id = a.prova_envelope_id)
        OR (a.num_envelope = ${c}.num_envelope AND a.num_posicao = ${c}.num_posicao)
      )
  )
  OR EXISTS (
    SELECT 1 FROM provas_cache pc
    WHERE pc.servidor_url = ${c}.servidor_url
      AND pc.cod_evento = ${c}.cod_evento
      AND pc.cod_disciplina = ${c}.cod_disciplina
      AND pc.id_prova_envelope = ${c}.id_prova_envelope
      AND pc.corrigida_central = 1
  )`;
}

// The release record `l` matches the evaluation NEW. With `contingency`, a
// release outside the distribution (both exam ids NULL) also matches an
// evaluation kept under the contingency id
// "CONTINGENCIA:{subject}:{envelope}:{position}".
function releaseMatches(contingency: boolean): string {
  const identity = contingency
    ? `(
        (l.prova_envelope_id IS NEW.prova_envelope_id AND l.id_prova_envelope IS NEW.id_prova_envelope)
        OR (
          l.prova_envelope_id IS NULL
          AND l.id_prova_envelope IS NULL
          AND typeof(l.num_envelope) = 'integer' AND l.num_envelope BETWEEN 1 AND 9999
          AND typeof(l.num_posicao) = 'integer' AND l.num_posicao BETWEEN 1 AND 99
          AND NEW.id_prova_envelope = 'CONTINGENCIA:' || l.disciplina_id || ':' || l.num_envelope || ':' || l.num_posicao
          AND NEW.prova_envelope_id IS NEW.id_prova_envelope
        )
      )`
    : `(l.prova_envelope_id IS NEW.prova_envelope_id AND l.id_prova_envelope IS NEW.id_prova_envelope)`;
  return `EXISTS (
    SELECT 1 FROM log_liberacoes_prova l
    WHERE l.id = NEW.liberacao_id
      AND l.corretor_id = NEW.corretor_id
      AND l.disciplina_id = NEW.disciplina_id
      AND l.servidor_url IS NEW.servidor_url
      AND l.num_envelope = NEW.num_envelope
      AND l.num_posicao = NEW.num_posicao
      AND l.num_avaliador = NEW.num_avaliador
      AND length(l.hash_sha256) = 64
      AND ${identity}
      AND (
        l.prova_envelope_id IS NULL
        OR EXISTS (
          SELECT 1 FROM provas_envelope pe
          WHERE pe.id = l.prova_envelope_id
            AND COALESCE(pe.id_prova_envelope, pe.id) IS l.id_prova_envelope
        )
      )
  )`;
}

const RELEASE_MISMATCH = "'Liberação não corresponde à avaliação'";

// The cached exam NEW belongs to a withdrawn special-attention case.
const CACHE_WITHDRAWN = `EXISTS (
    SELECT 1 FROM atendimento_especial_provas e
    WHERE e.servidor_url = NEW.servidor_url
      AND e.cod_evento = NEW.cod_evento
      AND e.cod_disciplina = NEW.cod_disciplina
      AND e.id_prova_envelope = NEW.id_prova_envelope
  )`;

// The exam position NEW belongs to a withdrawn special-attention case on its
// envelope's server, event and subject (central identity: its
// id_prova_envelope, else its own id).
const POSITION_WITHDRAWN = `EXISTS (
    SELECT 1 FROM atendimento_especial_provas e
    JOIN envelopes env ON env.id = NEW.envelope_id
    WHERE e.servidor_url = env.servidor_url
      AND e.cod_evento = env.cod_evento
      AND e.cod_disciplina = env.cod_disciplina
      AND e.id_prova_envelope = COALESCE(NEW.id_prova_envelope, NEW.id)
  )`;

// The in-person natural identity of NEW is taken by another evaluation.
function naturalIdentityTaken(excludeSelf: boolean): string {
  return `EXISTS (
    SELECT 1 FROM avaliacoes_locais a
    WHERE a.corretor_id = NEW.corretor_id
      AND a.disciplina_id = NEW.disciplina_id
      AND a.num_envelope = NEW.num_envelope
      AND a.num_posicao = NEW.num_posicao
      AND a.num_avaliador = NEW.num_avaliador
      AND a.servidor_url IS NEW.servidor_url${excludeSelf ? "\n      AND a.id <> OLD.id" : ""}
  )`;
}

const GRADED_CASE = "'Prova com avaliação concluída. Solicite análise da coordenação.'";
const OVERRIDE_IMMUTABLE = "'Registros de auditoria de override são imutáveis'";
const RELEASE_IMMUTABLE = "'Registros de auditoria de liberação são imutáveis'";

// Columns of avaliacoes_locais as they stood before the rebuild of version 11.
const EVALUATION_COLUMNS_BEFORE_11 = `id, disciplina_id, corretor_id, notas_json, soma_das_notas,
    id_justificativa_zero, supervisor_anuente_id, anuencia_em, status, criado_em,
    prova_envelope_id, num_envelope, num_posicao, num_avaliador, liberacao_id,
    id_prova_envelope, cod_evento, cod_disciplina, tentativas, proxima_tentativa_em,
    ultimo_erro, recibo_json, sincronizado_em, lista_respostas_json, servidor_url`;

export const MIGRATION_SOURCES: readonly MigrationSource[] = [
  {
    version: 1,
    name: "001_initial_schema",
    sql: `
CREATE TABLE IF NOT EXISTS _migrations (
  version INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  applied_at TEXT NOT NULL
);

CREATE TABLE usuarios (
  id TEXT PRIMARY KEY,
  cpf TEXT NOT NULL UNIQUE,
  nome TEXT NOT NULL,
  email TEXT NOT NULL,
  perfil TEXT NOT NULL,
  senha_hash TEXT NOT NULL,
  ativo INTEGER NOT NULL DEFAULT 1,
  criado_em TEXT NOT NULL
);

CREATE TABLE sessao_usuario (
  id TEXT PRIMARY KEY,
  usuario_id TEXT NOT NULL REFERENCES usuarios(id) ON DELETE CASCADE,
  token TEXT NOT NULL,
  perfil TEXT NOT NULL,
  data_login TEXT NOT NULL,
  ttl_expiracao INTEGER NOT NULL,
  offline_valido INTEGER NOT NULL DEFAULT 1
);

CREATE TABLE configuracoes_locais (
  chave TEXT PRIMARY KEY,
  valor TEXT NOT NULL,
  atualizado_em TEXT NOT NULL
);

CREATE TABLE disciplinas (
  id TEXT PRIMARY KEY,
  codigo TEXT NOT NULL UNIQUE,
  nome TEXT NOT NULL,
  total_questoes INTEGER NOT NULL,
  ativa INTEGER NOT NULL DEFAULT 1
);

CREATE TABLE estruturas_questoes (
  id TEXT PRIMARY KEY,
  disciplina_id TEXT NOT NULL REFERENCES disciplinas(id) ON DELETE CASCADE,
  numero_questao INTEGER NOT NULL,
  nota_maxima REAL NOT NULL,
  fracao_minima REAL NOT NULL,
  UNIQUE (disciplina_id, numero_questao)
);

CREATE TABLE justificativas_zero (
  id TEXT PRIMARY KEY,
  disciplina_id TEXT REFERENCES disciplinas(id) ON DELETE CASCADE,
  motivo TEXT NOT NULL,
  descricao TEXT NOT NULL,
  ativa INTEGER NOT NULL DEFAULT 1
);

CREATE TABLE envelopes (
  id TEXT PRIMARY KEY,
  numero INTEGER NOT NULL UNIQUE,
  disciplina_id TEXT NOT NULL REFERENCES disciplinas(id) ON DELETE CASCADE,
  status TEXT NOT NULL DEFAULT 'pendente',
  total_provas INTEGER NOT NULL DEFAULT 0
);

CREATE INDEX idx_usuarios_cpf ON usuarios(cpf);
CREATE INDEX idx_disciplinas_codigo ON disciplinas(codigo);
CREATE INDEX idx_estruturas_questoes_disciplina ON estruturas_questoes(disciplina_id);
CREATE INDEX idx_justificativas_zero_disciplina ON justificativas_zero(disciplina_id);
`,
  },
  {
    version: 2,
    name: "002_auth_and_impersonation",
    sql: `
CREATE TABLE log_representacoes (
  id TEXT PRIMARY KEY,
  admin_usuario_id TEXT NOT NULL REFERENCES usuarios(id),
  representado_usuario_id TEXT NOT NULL REFERENCES usuarios(id),
  motivo TEXT,
  iniciado_em TEXT NOT NULL,
  finalizado_em TEXT
);
CREATE INDEX idx_log_representacoes_admin ON log_representacoes(admin_usuario_id);
CREATE INDEX idx_log_representacoes_representado ON log_representacoes(representado_usuario_id);
ALTER TABLE sessao_usuario ADD COLUMN impersonated_by_usuario_id TEXT;
ALTER TABLE usuarios ADD COLUMN salt TEXT;
`,
  },
  {
    version: 3,
    name: "003_bcrypt_compatibility",
    sql: `
ALTER TABLE usuarios ADD COLUMN senha_cript TEXT;
`,
  },
  {
    version: 4,
    name: "004_audit_integrity_and_offline_auth",
    sql: `
ALTER TABLE usuarios ADD COLUMN autorizacao_offline_ate TEXT;

-- The representation audit must outlive nobody it names: both references
-- become RESTRICT.
CREATE TABLE log_representacoes_temp (
  id TEXT PRIMARY KEY,
  admin_usuario_id TEXT NOT NULL REFERENCES usuarios(id) ON DELETE RESTRICT,
  representado_usuario_id TEXT NOT NULL REFERENCES usuarios(id) ON DELETE RESTRICT,
  motivo TEXT,
  iniciado_em TEXT NOT NULL,
  finalizado_em TEXT
);
INSERT OR IGNORE INTO log_representacoes_temp
  (id, admin_usuario_id, representado_usuario_id, motivo, iniciado_em, finalizado_em)
  SELECT id, admin_usuario_id, representado_usuario_id, motivo, iniciado_em, finalizado_em
  FROM log_representacoes;
DROP TABLE log_representacoes;
ALTER TABLE log_representacoes_temp RENAME TO log_representacoes;
CREATE INDEX idx_log_representacoes_admin ON log_representacoes(admin_usuario_id);
CREATE INDEX idx_log_representacoes_representado ON log_representacoes(representado_usuario_id);
`,
  },
  {
    version: 5,
    name: "005_server_isolation_and_concurrency",
    sql: `
ALTER TABLE usuarios ADD COLUMN servidor_url TEXT;
ALTER TABLE sessao_usuario ADD COLUMN servidor_url TEXT;
ALTER TABLE sessao_usuario ADD COLUMN versao INTEGER NOT NULL DEFAULT 1;
ALTER TABLE sessao_usuario ADD COLUMN autorizacao_offline_ate TEXT;

-- A session from before the upgrade names no environment: it must not be
-- carried over to another one.
DELETE FROM sessao_usuario WHERE servidor_url IS NULL;

CREATE INDEX idx_usuarios_servidor ON usuarios(servidor_url);
CREATE INDEX idx_sessao_servidor ON sessao_usuario(servidor_url);
`,
  },
  {
    version: 6,
    name: "006_avaliacoes_locais_e_supervisao",
    sql: `
CREATE TABLE corretores (
  id TEXT PRIMARY KEY,
  usuario_id TEXT NOT NULL REFERENCES usuarios(id) ON DELETE CASCADE,
  disciplina_id TEXT NOT NULL REFERENCES disciplinas(id) ON DELETE CASCADE,
  supervisor_id TEXT NOT NULL REFERENCES usuarios(id) ON DELETE RESTRICT,
  UNIQUE (usuario_id, disciplina_id)
);

CREATE TABLE avaliacoes_locais (
  id TEXT PRIMARY KEY,
  disciplina_id TEXT NOT NULL REFERENCES disciplinas(id) ON DELETE RESTRICT,
  corretor_id TEXT NOT NULL REFERENCES usuarios(id) ON DELETE RESTRICT,
  notas_json TEXT NOT NULL,
  soma_das_notas REAL NOT NULL,
  id_justificativa_zero TEXT REFERENCES justificativas_zero(id) ON DELETE RESTRICT,
  supervisor_anuente_id TEXT REFERENCES usuarios(id) ON DELETE RESTRICT,
  anuencia_em TEXT,
  status TEXT NOT NULL DEFAULT 'PENDENTE',
  criado_em TEXT NOT NULL
);

CREATE INDEX idx_avaliacoes_locais_corretor ON avaliacoes_locais(corretor_id);
CREATE INDEX idx_avaliacoes_locais_status ON avaliacoes_locais(status);
`,
  },
  {
    version: 7,
    name: "007_distribuicao_envelopes",
    sql: `
-- The first envelopes table was never filled: it is replaced without copying.
DROP TABLE envelopes;

CREATE TABLE envelopes (
  id TEXT PRIMARY KEY,
  disciplina_id TEXT NOT NULL REFERENCES disciplinas(id) ON DELETE RESTRICT,
  num_envelope INTEGER NOT NULL,
  UNIQUE (disciplina_id, num_envelope)
);

CREATE TABLE provas_envelope (
  id TEXT PRIMARY KEY,
  envelope_id TEXT NOT NULL REFERENCES envelopes(id) ON DELETE CASCADE,
  num_posicao INTEGER NOT NULL,
  presente INTEGER NOT NULL DEFAULT 1,
  UNIQUE (envelope_id, num_posicao)
);

CREATE TABLE correcoes (
  id TEXT PRIMARY KEY,
  envelope_id TEXT NOT NULL REFERENCES envelopes(id) ON DELETE CASCADE,
  usuario_id TEXT NOT NULL REFERENCES usuarios(id) ON DELETE RESTRICT,
  num_avaliador INTEGER NOT NULL,
  data_prevista TEXT NOT NULL,
  UNIQUE (envelope_id, num_avaliador)
);

CREATE INDEX idx_provas_envelope_envelope ON provas_envelope(envelope_id);
CREATE INDEX idx_correcoes_usuario_data ON correcoes(usuario_id, data_prevista);
`,
  },
  {
    version: 8,
    name: "008_validacao_presencial",
    sql: `
ALTER TABLE disciplinas ADD COLUMN cod_avaliacao INTEGER;
ALTER TABLE disciplinas ADD COLUMN cod_disciplina INTEGER;

ALTER TABLE avaliacoes_locais ADD COLUMN prova_envelope_id TEXT;
ALTER TABLE avaliacoes_locais ADD COLUMN num_envelope INTEGER;
ALTER TABLE avaliacoes_locais ADD COLUMN num_posicao INTEGER;
ALTER TABLE avaliacoes_locais ADD COLUMN num_avaliador INTEGER;
ALTER TABLE avaliacoes_locais ADD COLUMN liberacao_id TEXT;

CREATE TABLE log_liberacoes_prova (
  id TEXT PRIMARY KEY,
  corretor_id TEXT NOT NULL REFERENCES usuarios(id) ON DELETE RESTRICT,
  supervisor_id TEXT NOT NULL REFERENCES usuarios(id) ON DELETE RESTRICT,
  disciplina_id TEXT NOT NULL REFERENCES disciplinas(id) ON DELETE RESTRICT,
  prova_envelope_id TEXT,
  num_envelope INTEGER NOT NULL,
  num_posicao INTEGER NOT NULL,
  num_avaliador INTEGER NOT NULL,
  motivo TEXT NOT NULL,
  criado_em TEXT NOT NULL
);

CREATE INDEX idx_avaliacoes_locais_identificacao
  ON avaliacoes_locais(corretor_id, disciplina_id, num_envelope, num_posicao, num_avaliador);
CREATE INDEX idx_disciplinas_codigos ON disciplinas(cod_disciplina, cod_avaliacao);

-- Label codes of the subjects that stations already knew.
UPDATE disciplinas SET cod_avaliacao = 1, cod_disciplina = 2 WHERE id = 'disc-bio-01';
UPDATE disciplinas SET cod_avaliacao = 1, cod_disciplina = 5 WHERE id = 'disc-his-01';
UPDATE disciplinas SET cod_avaliacao = 1, cod_disciplina = 19 WHERE id = 'disc-por-01';
UPDATE disciplinas SET cod_avaliacao = 1, cod_disciplina = 9 WHERE id = 'disc-mat-01';
UPDATE disciplinas SET cod_avaliacao = 1, cod_disciplina = 8 WHERE id = 'disc-fis-01';
UPDATE disciplinas SET cod_avaliacao = 1, cod_disciplina = 10 WHERE id = 'disc-qui-01';
`,
  },
  {
    version: 9,
    name: "009_sync_engine",
    sql: `
ALTER TABLE avaliacoes_locais ADD COLUMN id_prova_envelope TEXT;
ALTER TABLE avaliacoes_locais ADD COLUMN cod_evento TEXT;
ALTER TABLE avaliacoes_locais ADD COLUMN cod_disciplina TEXT;
ALTER TABLE avaliacoes_locais ADD COLUMN tentativas INTEGER NOT NULL DEFAULT 0;
ALTER TABLE avaliacoes_locais ADD COLUMN proxima_tentativa_em TEXT;
ALTER TABLE avaliacoes_locais ADD COLUMN ultimo_erro TEXT;
ALTER TABLE avaliacoes_locais ADD COLUMN recibo_json TEXT;
ALTER TABLE avaliacoes_locais ADD COLUMN sincronizado_em TEXT;
ALTER TABLE avaliacoes_locais ADD COLUMN lista_respostas_json TEXT;
ALTER TABLE avaliacoes_locais ADD COLUMN servidor_url TEXT;

ALTER TABLE justificativas_zero ADD COLUMN cod_evento TEXT;

ALTER TABLE envelopes ADD COLUMN numero INTEGER;
ALTER TABLE envelopes ADD COLUMN status TEXT NOT NULL DEFAULT 'pendente';
ALTER TABLE envelopes ADD COLUMN total_provas INTEGER NOT NULL DEFAULT 0;
ALTER TABLE envelopes ADD COLUMN provas_prontas INTEGER NOT NULL DEFAULT 0;
ALTER TABLE envelopes ADD COLUMN cod_evento TEXT;
ALTER TABLE envelopes ADD COLUMN cod_disciplina TEXT;
ALTER TABLE envelopes ADD COLUMN atualizado_em TEXT;
ALTER TABLE envelopes ADD COLUMN dono_usuario_id TEXT;
ALTER TABLE envelopes ADD COLUMN servidor_url TEXT;

UPDATE envelopes SET numero = num_envelope WHERE numero IS NULL;
CREATE UNIQUE INDEX idx_envelopes_evento_disciplina_numero
  ON envelopes(cod_evento, cod_disciplina, numero);

CREATE TABLE provas_cache (
  id TEXT PRIMARY KEY,
  id_prova_envelope TEXT NOT NULL,
  num_avaliador INTEGER NOT NULL,
  disciplina_id TEXT NOT NULL,
  cod_evento TEXT NOT NULL,
  cod_disciplina TEXT NOT NULL,
  envelope_numero INTEGER NOT NULL,
  dono_usuario_id TEXT NOT NULL,
  servidor_url TEXT NOT NULL,
  ativo INTEGER NOT NULL DEFAULT 1,
  corrigida_central INTEGER NOT NULL DEFAULT 0,
  questoes_json TEXT NOT NULL,
  dados_json TEXT NOT NULL,
  documento_fixture TEXT NOT NULL,
  versao TEXT NOT NULL,
  pronto_em TEXT NOT NULL,
  UNIQUE (dono_usuario_id, servidor_url, id_prova_envelope, num_avaliador)
);

CREATE TABLE metadados_cache (
  id TEXT PRIMARY KEY,
  versao TEXT NOT NULL,
  atualizado_em TEXT NOT NULL
);

CREATE TABLE falhas_pre_carga (
  id TEXT PRIMARY KEY,
  dono_usuario_id TEXT NOT NULL,
  servidor_url TEXT NOT NULL,
  id_prova_envelope TEXT NOT NULL,
  num_avaliador INTEGER NOT NULL,
  mensagem TEXT NOT NULL,
  atualizado_em TEXT NOT NULL
);

CREATE TABLE justificativas_evento (
  id TEXT PRIMARY KEY,
  servidor_url TEXT NOT NULL,
  cod_evento TEXT NOT NULL,
  cod_disciplina TEXT NOT NULL,
  justificativa_id TEXT NOT NULL REFERENCES justificativas_zero(id) ON DELETE CASCADE,
  id_remoto TEXT NOT NULL,
  UNIQUE (servidor_url, cod_evento, cod_disciplina, justificativa_id)
);

CREATE TABLE tentativas_envio (
  id TEXT PRIMARY KEY,
  avaliacao_id TEXT NOT NULL REFERENCES avaliacoes_locais(id) ON DELETE CASCADE,
  iniciado_em TEXT NOT NULL,
  resultado TEXT NOT NULL,
  detalhe TEXT
);

CREATE INDEX idx_avaliacoes_proxima_tentativa ON avaliacoes_locais(status, proxima_tentativa_em);
CREATE UNIQUE INDEX idx_avaliacoes_prova_avaliador
  ON avaliacoes_locais(servidor_url, corretor_id, id_prova_envelope, num_avaliador);
CREATE INDEX idx_provas_cache_disciplina ON provas_cache(disciplina_id);
`,
  },
  {
    version: 10,
    name: "010_vertente_online",
    sql: `
ALTER TABLE provas_cache ADD COLUMN modalidade TEXT;
ALTER TABLE provas_cache ADD COLUMN tipo_documento TEXT;
ALTER TABLE provas_cache ADD COLUMN caminho_documento TEXT;

CREATE TABLE documentos_cifrados (
  id TEXT PRIMARY KEY,
  hash_documento TEXT NOT NULL,
  dono_usuario_id TEXT NOT NULL,
  servidor_url TEXT NOT NULL,
  sessao_chave TEXT NOT NULL,
  conteudo TEXT NOT NULL,
  criado_em TEXT NOT NULL,
  UNIQUE (dono_usuario_id, servidor_url, hash_documento)
);
CREATE INDEX idx_documentos_cifrados_dono ON documentos_cifrados(dono_usuario_id, servidor_url);
`,
  },
  {
    version: 11,
    name: "011_fluxos_banca",
    sql: `
-- Evaluations without a valid evaluator number (an early preview of the
-- grade grid) cannot be carried over: they are archived as they stand.
CREATE TABLE avaliacoes_locais_sem_avaliador (
  id TEXT PRIMARY KEY,
  disciplina_id TEXT,
  corretor_id TEXT,
  notas_json TEXT,
  soma_das_notas REAL,
  id_justificativa_zero TEXT,
  supervisor_anuente_id TEXT,
  anuencia_em TEXT,
  status TEXT,
  criado_em TEXT,
  prova_envelope_id TEXT,
  num_envelope INTEGER,
  num_posicao INTEGER,
  num_avaliador INTEGER,
  liberacao_id TEXT,
  id_prova_envelope TEXT,
  cod_evento TEXT,
  cod_disciplina TEXT,
  tentativas INTEGER,
  proxima_tentativa_em TEXT,
  ultimo_erro TEXT,
  recibo_json TEXT,
  sincronizado_em TEXT,
  lista_respostas_json TEXT,
  servidor_url TEXT
);
INSERT INTO avaliacoes_locais_sem_avaliador (${EVALUATION_COLUMNS_BEFORE_11})
  SELECT ${EVALUATION_COLUMNS_BEFORE_11}
  FROM avaliacoes_locais
  WHERE num_avaliador IS NULL OR num_avaliador NOT IN (1, 2, 3, 4);

-- The attempts are set aside first, so that dropping the evaluations cannot
-- delete them by cascade.
CREATE TABLE tentativas_envio_copia_011 (
  id TEXT PRIMARY KEY,
  avaliacao_id TEXT NOT NULL,
  iniciado_em TEXT NOT NULL,
  resultado TEXT NOT NULL,
  detalhe TEXT
);
INSERT INTO tentativas_envio_copia_011 (id, avaliacao_id, iniciado_em, resultado, detalhe)
  SELECT id, avaliacao_id, iniciado_em, resultado, detalhe FROM tentativas_envio;
DROP TABLE tentativas_envio;

CREATE TABLE avaliacoes_locais_nova (
  id TEXT PRIMARY KEY,
  disciplina_id TEXT NOT NULL REFERENCES disciplinas(id) ON DELETE RESTRICT,
  corretor_id TEXT NOT NULL REFERENCES usuarios(id) ON DELETE RESTRICT,
  notas_json TEXT NOT NULL,
  soma_das_notas REAL NOT NULL,
  id_justificativa_zero TEXT REFERENCES justificativas_zero(id) ON DELETE RESTRICT,
  supervisor_anuente_id TEXT REFERENCES usuarios(id) ON DELETE RESTRICT,
  anuencia_em TEXT,
  status TEXT NOT NULL DEFAULT 'PENDENTE',
  criado_em TEXT NOT NULL,
  prova_envelope_id TEXT,
  num_envelope INTEGER,
  num_posicao INTEGER,
  num_avaliador INTEGER NOT NULL CHECK (num_avaliador IN (1, 2, 3, 4)),
  liberacao_id TEXT,
  id_prova_envelope TEXT,
  cod_evento TEXT,
  cod_disciplina TEXT,
  tentativas INTEGER NOT NULL DEFAULT 0,
  proxima_tentativa_em TEXT,
  ultimo_erro TEXT,
  recibo_json TEXT,
  sincronizado_em TEXT,
  lista_respostas_json TEXT,
  servidor_url TEXT,
  status_avaliacao TEXT NOT NULL DEFAULT 'C' CHECK (status_avaliacao IN ('C', 'D', 'M', 'R')),
  flg_nota_mant TEXT NOT NULL DEFAULT 'N' CHECK (flg_nota_mant IN ('S', 'N')),
  parecer_revisao TEXT
);
INSERT INTO avaliacoes_locais_nova (${EVALUATION_COLUMNS_BEFORE_11},
    status_avaliacao, flg_nota_mant, parecer_revisao)
  SELECT ${EVALUATION_COLUMNS_BEFORE_11},
    CASE num_avaliador WHEN 3 THEN 'D' WHEN 4 THEN 'R' ELSE 'C' END,
    'N',
    NULL
  FROM avaliacoes_locais
  WHERE num_avaliador IN (1, 2, 3, 4);

DROP TABLE avaliacoes_locais;
ALTER TABLE avaliacoes_locais_nova RENAME TO avaliacoes_locais;
CREATE INDEX idx_avaliacoes_locais_corretor ON avaliacoes_locais(corretor_id);
CREATE INDEX idx_avaliacoes_locais_status ON avaliacoes_locais(status);
CREATE INDEX idx_avaliacoes_locais_identificacao
  ON avaliacoes_locais(corretor_id, disciplina_id, num_envelope, num_posicao, num_avaliador);
CREATE INDEX idx_avaliacoes_proxima_tentativa ON avaliacoes_locais(status, proxima_tentativa_em);
CREATE UNIQUE INDEX idx_avaliacoes_prova_avaliador
  ON avaliacoes_locais(servidor_url, corretor_id, id_prova_envelope, num_avaliador);

CREATE TABLE tentativas_envio (
  id TEXT PRIMARY KEY,
  avaliacao_id TEXT NOT NULL REFERENCES avaliacoes_locais(id) ON DELETE CASCADE,
  iniciado_em TEXT NOT NULL,
  resultado TEXT NOT NULL,
  detalhe TEXT
);
INSERT INTO tentativas_envio (id, avaliacao_id, iniciado_em, resultado, detalhe)
  SELECT id, avaliacao_id, iniciado_em, resultado, detalhe FROM tentativas_envio_copia_011
  WHERE avaliacao_id IN (SELECT id FROM avaliacoes_locais);

CREATE TABLE tentativas_envio_sem_avaliador (
  id TEXT PRIMARY KEY,
  avaliacao_id TEXT NOT NULL,
  iniciado_em TEXT NOT NULL,
  resultado TEXT NOT NULL,
  detalhe TEXT
);
INSERT INTO tentativas_envio_sem_avaliador (id, avaliacao_id, iniciado_em, resultado, detalhe)
  SELECT id, avaliacao_id, iniciado_em, resultado, detalhe FROM tentativas_envio_copia_011
  WHERE avaliacao_id NOT IN (SELECT id FROM avaliacoes_locais);
DROP TABLE tentativas_envio_copia_011;

ALTER TABLE provas_cache ADD COLUMN contexto_banca_json TEXT;

CREATE TABLE discrepancias_locais (
  id TEXT PRIMARY KEY,
  dono_usuario_id TEXT NOT NULL,
  servidor_url TEXT NOT NULL,
  id_prova_envelope TEXT NOT NULL,
  nota_c1 REAL NOT NULL,
  nota_c2 REAL NOT NULL,
  diferenca REAL NOT NULL,
  limiar REAL NOT NULL,
  status TEXT NOT NULL DEFAULT 'PENDENTE' CHECK (status IN ('PENDENTE', 'RESOLVIDA')),
  arbitro_id TEXT,
  avaliacao_id TEXT,
  detectada_em TEXT NOT NULL,
  resolvida_em TEXT,
  UNIQUE (dono_usuario_id, servidor_url, id_prova_envelope)
);
CREATE INDEX idx_discrepancias_locais_status ON discrepancias_locais(status);
`,
  },
  {
    version: 12,
    name: "012_atendimento_especial",
    sql: `
CREATE TABLE controle_distribuicao (
  id TEXT PRIMARY KEY,
  versao INTEGER NOT NULL DEFAULT 0
);
INSERT OR IGNORE INTO controle_distribuicao (id, versao) VALUES ('especial', 0);

CREATE TABLE atendimento_especial_provas (
  id TEXT PRIMARY KEY,
  servidor_url TEXT NOT NULL,
  cod_evento TEXT NOT NULL,
  cod_disciplina TEXT NOT NULL,
  disciplina_id TEXT NOT NULL REFERENCES disciplinas(id),
  id_prova_envelope TEXT NOT NULL,
  prova_envelope_id TEXT,
  envelope_id TEXT,
  num_envelope INTEGER NOT NULL,
  num_posicao INTEGER NOT NULL,
  tipo_atendimento TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'DESMEMBRADA_ESPECIAL'
    CHECK (status IN ('DESMEMBRADA_ESPECIAL', 'CONCLUIDA')),
  questoes_json TEXT NOT NULL,
  documento_fixture TEXT NOT NULL,
  tipo_documento TEXT,
  caminho_documento TEXT,
  observacoes TEXT,
  criado_em TEXT NOT NULL,
  concluido_em TEXT,
  operador_id TEXT REFERENCES usuarios(id),
  parecer_pedagogico TEXT,
  pedagoga_id TEXT REFERENCES usuarios(id),
  coordenador_id TEXT REFERENCES usuarios(id),
  UNIQUE (servidor_url, cod_evento, cod_disciplina, id_prova_envelope)
);

CREATE TABLE laudos_atendimento_especial (
  id TEXT PRIMARY KEY,
  servidor_url TEXT NOT NULL,
  cod_evento TEXT NOT NULL,
  cod_disciplina TEXT NOT NULL,
  id_prova_envelope TEXT NOT NULL,
  laudo TEXT NOT NULL,
  orientacoes TEXT NOT NULL,
  UNIQUE (servidor_url, cod_evento, cod_disciplina, id_prova_envelope)
);

CREATE TABLE log_overrides_distribuicao (
  id TEXT PRIMARY KEY,
  atendimento_id TEXT NOT NULL UNIQUE REFERENCES atendimento_especial_provas(id),
  autor_id TEXT NOT NULL REFERENCES usuarios(id),
  servidor_url TEXT NOT NULL,
  cod_evento TEXT NOT NULL,
  cod_disciplina TEXT NOT NULL,
  id_prova_envelope TEXT NOT NULL,
  envelope_id TEXT,
  num_envelope INTEGER NOT NULL,
  num_posicao INTEGER NOT NULL,
  motivo TEXT NOT NULL CHECK (length(trim(motivo)) >= 10),
  criado_em TEXT NOT NULL
);

CREATE TABLE profissionais_disciplinas (
  id TEXT PRIMARY KEY,
  usuario_id TEXT NOT NULL REFERENCES usuarios(id),
  servidor_url TEXT NOT NULL,
  cod_evento TEXT NOT NULL,
  cod_disciplina TEXT NOT NULL,
  disciplina_id TEXT NOT NULL REFERENCES disciplinas(id),
  ativo INTEGER NOT NULL DEFAULT 1,
  UNIQUE (usuario_id, servidor_url, cod_evento, cod_disciplina)
);

ALTER TABLE provas_envelope ADD COLUMN estado TEXT NOT NULL DEFAULT 'REGULAR';

ALTER TABLE avaliacoes_locais ADD COLUMN origem TEXT NOT NULL DEFAULT 'REGULAR';
ALTER TABLE avaliacoes_locais ADD COLUMN atendimento_especial_id TEXT REFERENCES atendimento_especial_provas(id);
ALTER TABLE avaliacoes_locais ADD COLUMN parecer_pedagogico TEXT;
ALTER TABLE avaliacoes_locais ADD COLUMN pedagoga_id TEXT REFERENCES usuarios(id);
ALTER TABLE avaliacoes_locais ADD COLUMN coordenador_id TEXT REFERENCES usuarios(id);
CREATE UNIQUE INDEX idx_avaliacoes_especial ON avaliacoes_locais(atendimento_especial_id, num_avaliador);

-- A grade grid opened before a withdrawal cannot save around it.
CREATE TRIGGER bloquear_avaliacao_regular_especial
BEFORE INSERT ON avaliacoes_locais
FOR EACH ROW
WHEN NEW.origem = 'REGULAR' AND EXISTS (
  SELECT 1 FROM atendimento_especial_provas e
  WHERE e.servidor_url = NEW.servidor_url
    AND e.disciplina_id = NEW.disciplina_id
    AND (NEW.cod_evento IS NULL OR NEW.cod_evento = e.cod_evento)
    AND (NEW.cod_disciplina IS NULL OR NEW.cod_disciplina = e.cod_disciplina)
    AND (
      (NEW.cod_evento = e.cod_evento
        AND NEW.cod_disciplina = e.cod_disciplina
        AND NEW.id_prova_envelope = e.id_prova_envelope)
      OR (e.prova_envelope_id IS NOT NULL AND e.prova_envelope_id = NEW.prova_envelope_id)
      OR (NEW.num_envelope = e.num_envelope AND NEW.num_posicao = e.num_posicao)
    )
)
BEGIN
  SELECT RAISE(ABORT, 'Prova desmembrada para atendimento especial. Correção regular bloqueada.');
END;

CREATE TRIGGER bloquear_override_com_notas
BEFORE INSERT ON atendimento_especial_provas
FOR EACH ROW
WHEN ${gradeEvidence("NEW")}
BEGIN
  SELECT RAISE(ABORT, ${GRADED_CASE});
END;

CREATE TRIGGER preservar_override_cache_insert
AFTER INSERT ON provas_cache
FOR EACH ROW
WHEN NEW.ativo = 1 AND ${CACHE_WITHDRAWN}
BEGIN
  UPDATE provas_cache SET ativo = 0 WHERE id = NEW.id;
END;

CREATE TRIGGER preservar_override_cache_update
AFTER UPDATE OF ativo ON provas_cache
FOR EACH ROW
WHEN NEW.ativo = 1 AND ${CACHE_WITHDRAWN}
BEGIN
  UPDATE provas_cache SET ativo = 0 WHERE id = NEW.id;
END;
`,
  },
  {
    version: 13,
    name: "013_avaliacoes_substituidas",
    sql: `
CREATE TABLE avaliacoes_substituidas (
  id TEXT PRIMARY KEY,
  avaliacao_id TEXT NOT NULL UNIQUE,
  substituida_por TEXT NOT NULL,
  liberacao_id TEXT NOT NULL,
  avaliacao_json TEXT NOT NULL,
  tentativas_json TEXT NOT NULL,
  substituida_em TEXT NOT NULL
);
CREATE INDEX idx_avaliacoes_substituidas_substituta ON avaliacoes_substituidas(substituida_por);
`,
  },
  {
    version: 14,
    name: "014_supervisores_banca",
    sql: `
ALTER TABLE disciplinas ADD COLUMN supervisao_sincronizada INTEGER NOT NULL DEFAULT 0;

-- The same envelope may be pre-loaded from different servers.
DROP INDEX idx_envelopes_evento_disciplina_numero;
CREATE UNIQUE INDEX idx_envelopes_evento_disciplina_numero
  ON envelopes(servidor_url, cod_evento, cod_disciplina, numero);

CREATE TABLE supervisores_banca (
  disciplina_id TEXT NOT NULL REFERENCES disciplinas(id) ON DELETE CASCADE,
  usuario_id TEXT NOT NULL REFERENCES usuarios(id) ON DELETE RESTRICT,
  cpf TEXT NOT NULL,
  nome TEXT NOT NULL,
  email TEXT NOT NULL,
  perfil TEXT NOT NULL,
  ativo INTEGER NOT NULL,
  senha_cript TEXT,
  autorizacao_offline_ate TEXT,
  PRIMARY KEY (disciplina_id, usuario_id)
);
`,
  },
  {
    version: 15,
    name: "015_auditoria_liberacao_presencial",
    sql: `
ALTER TABLE provas_envelope ADD COLUMN id_prova_envelope TEXT;

ALTER TABLE log_liberacoes_prova ADD COLUMN servidor_url TEXT;
ALTER TABLE log_liberacoes_prova ADD COLUMN id_prova_envelope TEXT;
ALTER TABLE log_liberacoes_prova ADD COLUMN codigo_lido TEXT;
ALTER TABLE log_liberacoes_prova ADD COLUMN identificacao_json TEXT;
ALTER TABLE log_liberacoes_prova ADD COLUMN detalhes_json TEXT;
ALTER TABLE log_liberacoes_prova ADD COLUMN hash_sha256 TEXT;

CREATE TRIGGER log_liberacoes_prova_imutavel_replace
BEFORE INSERT ON log_liberacoes_prova
FOR EACH ROW
WHEN EXISTS (SELECT 1 FROM log_liberacoes_prova WHERE id = NEW.id)
BEGIN
  SELECT RAISE(ABORT, ${RELEASE_IMMUTABLE});
END;

CREATE TRIGGER log_liberacoes_prova_imutavel_update
BEFORE UPDATE ON log_liberacoes_prova
FOR EACH ROW
BEGIN
  SELECT RAISE(ABORT, ${RELEASE_IMMUTABLE});
END;

CREATE TRIGGER log_liberacoes_prova_imutavel_delete
BEFORE DELETE ON log_liberacoes_prova
FOR EACH ROW
BEGIN
  SELECT RAISE(ABORT, ${RELEASE_IMMUTABLE});
END;

CREATE TRIGGER avaliacao_liberacao_consistente
BEFORE INSERT ON avaliacoes_locais
FOR EACH ROW
WHEN NEW.liberacao_id IS NOT NULL AND NOT ${releaseMatches(false)}
BEGIN
  SELECT RAISE(ABORT, ${RELEASE_MISMATCH});
END;

CREATE TRIGGER avaliacao_identidade_natural_unica
BEFORE INSERT ON avaliacoes_locais
FOR EACH ROW
WHEN NEW.num_envelope IS NOT NULL AND NEW.num_posicao IS NOT NULL AND ${naturalIdentityTaken(false)}
BEGIN
  SELECT RAISE(ABORT, 'UNIQUE: identidade natural da avaliação presencial');
END;

CREATE TRIGGER avaliacao_liberacao_consistente_update
BEFORE UPDATE OF corretor_id, servidor_url, disciplina_id, prova_envelope_id, id_prova_envelope,
  num_envelope, num_posicao, num_avaliador, liberacao_id ON avaliacoes_locais
FOR EACH ROW
WHEN (NEW.liberacao_id IS NOT NULL OR OLD.liberacao_id IS NOT NULL) AND NOT ${releaseMatches(false)}
BEGIN
  SELECT RAISE(ABORT, ${RELEASE_MISMATCH});
END;

CREATE TRIGGER avaliacao_identidade_natural_unica_update
BEFORE UPDATE OF corretor_id, servidor_url, disciplina_id, num_envelope, num_posicao,
  num_avaliador ON avaliacoes_locais
FOR EACH ROW
WHEN NEW.num_envelope IS NOT NULL AND NEW.num_posicao IS NOT NULL AND ${naturalIdentityTaken(true)}
BEGIN
  SELECT RAISE(ABORT, 'UNIQUE: identidade natural da avaliação presencial');
END;
`,
  },
  {
    version: 16,
    name: "016_discrepancia_limiar_opcional",
    sql: `
-- A divergence found by the per-question rule has no threshold.
CREATE TABLE discrepancias_locais_nova (
  id TEXT PRIMARY KEY,
  dono_usuario_id TEXT NOT NULL,
  servidor_url TEXT NOT NULL,
  id_prova_envelope TEXT NOT NULL,
  nota_c1 REAL NOT NULL,
  nota_c2 REAL NOT NULL,
  diferenca REAL NOT NULL,
  limiar REAL,
  status TEXT NOT NULL DEFAULT 'PENDENTE' CHECK (status IN ('PENDENTE', 'RESOLVIDA')),
  arbitro_id TEXT,
  avaliacao_id TEXT,
  detectada_em TEXT NOT NULL,
  resolvida_em TEXT,
  UNIQUE (dono_usuario_id, servidor_url, id_prova_envelope)
);
INSERT INTO discrepancias_locais_nova (id, dono_usuario_id, servidor_url, id_prova_envelope,
    nota_c1, nota_c2, diferenca, limiar, status, arbitro_id, avaliacao_id, detectada_em, resolvida_em)
  SELECT id, dono_usuario_id, servidor_url, id_prova_envelope,
    nota_c1, nota_c2, diferenca, limiar, status, arbitro_id, avaliacao_id, detectada_em, resolvida_em
  FROM discrepancias_locais;
DROP TABLE discrepancias_locais;
ALTER TABLE discrepancias_locais_nova RENAME TO discrepancias_locais;
CREATE INDEX idx_discrepancias_locais_status ON discrepancias_locais(status);
`,
  },
  {
    version: 17,
    name: "017_auditoria_atendimento_especial",
    sql: `
-- The canonical profile name is "Pedagogo".
UPDATE usuarios SET perfil = 'Pedagogo' WHERE perfil = 'Pedagoga';
UPDATE sessao_usuario SET perfil = 'Pedagogo' WHERE perfil = 'Pedagoga';

ALTER TABLE log_overrides_distribuicao ADD COLUMN impersonated_by TEXT REFERENCES usuarios(id);
ALTER TABLE log_overrides_distribuicao ADD COLUMN tipo_atendimento TEXT;
ALTER TABLE atendimento_especial_provas ADD COLUMN operador_real_id TEXT REFERENCES usuarios(id);
ALTER TABLE atendimento_especial_provas ADD COLUMN operador_perfil TEXT;
ALTER TABLE avaliacoes_locais ADD COLUMN operador_real_id TEXT REFERENCES usuarios(id);
ALTER TABLE avaliacoes_locais ADD COLUMN operador_perfil TEXT;

-- Filled while the records can still be written.
UPDATE log_overrides_distribuicao
  SET tipo_atendimento = (
    SELECT e.tipo_atendimento FROM atendimento_especial_provas e
    WHERE e.id = log_overrides_distribuicao.atendimento_id
  );

CREATE TRIGGER log_overrides_distribuicao_imutavel_update
BEFORE UPDATE ON log_overrides_distribuicao
FOR EACH ROW
BEGIN
  SELECT RAISE(ABORT, ${OVERRIDE_IMMUTABLE});
END;

CREATE TRIGGER log_overrides_distribuicao_imutavel_delete
BEFORE DELETE ON log_overrides_distribuicao
FOR EACH ROW
BEGIN
  SELECT RAISE(ABORT, ${OVERRIDE_IMMUTABLE});
END;

CREATE TRIGGER log_overrides_distribuicao_imutavel_replace
BEFORE INSERT ON log_overrides_distribuicao
FOR EACH ROW
WHEN EXISTS (
  SELECT 1 FROM log_overrides_distribuicao
  WHERE id = NEW.id OR atendimento_id = NEW.atendimento_id
)
BEGIN
  SELECT RAISE(ABORT, ${OVERRIDE_IMMUTABLE});
END;

CREATE TRIGGER preservar_override_envelope_insert
AFTER INSERT ON provas_envelope
FOR EACH ROW
WHEN ${POSITION_WITHDRAWN}
BEGIN
  UPDATE provas_envelope SET estado = 'DESMEMBRADA_ESPECIAL' WHERE id = NEW.id;
END;

CREATE TRIGGER preservar_override_envelope_update
AFTER UPDATE OF estado, id_prova_envelope, envelope_id ON provas_envelope
FOR EACH ROW
WHEN NEW.estado <> 'DESMEMBRADA_ESPECIAL' AND ${POSITION_WITHDRAWN}
BEGIN
  UPDATE provas_envelope SET estado = 'DESMEMBRADA_ESPECIAL' WHERE id = NEW.id;
END;
`,
  },
  {
    version: 18,
    name: "018_cofre_chave_senha",
    sql: `
CREATE TABLE cofre_chaves (
  dono_usuario_id TEXT NOT NULL,
  servidor_url TEXT NOT NULL,
  chave_id TEXT NOT NULL,
  salt TEXT NOT NULL,
  iteracoes INTEGER NOT NULL,
  chave_embrulhada TEXT NOT NULL,
  criado_em TEXT NOT NULL,
  PRIMARY KEY (dono_usuario_id, servidor_url)
);

-- Documents enciphered until now used a key derived from data kept in this
-- same database: they are discarded, and the online exams that relied on
-- them are no longer ready until the next pre-load.
UPDATE envelopes SET status = 'parcial', provas_prontas = 0
  WHERE EXISTS (
    SELECT 1 FROM provas_cache pc
    WHERE pc.ativo = 1
      AND (pc.modalidade IS NULL OR pc.modalidade <> 'presencial')
      AND pc.servidor_url = envelopes.servidor_url
      AND pc.disciplina_id = envelopes.disciplina_id
      AND pc.envelope_numero = envelopes.num_envelope
  );
UPDATE provas_cache SET ativo = 0
  WHERE ativo = 1 AND (modalidade IS NULL OR modalidade <> 'presencial');
DELETE FROM documentos_cifrados;
`,
  },
  {
    version: 19,
    name: "019_nome_avaliacao",
    sql: `
ALTER TABLE disciplinas ADD COLUMN nome_avaliacao TEXT;
`,
  },
  {
    version: 20,
    name: "020_avaliacoes_contingencia_presencial",
    sql: `
DROP TRIGGER avaliacao_liberacao_consistente;
DROP TRIGGER avaliacao_liberacao_consistente_update;

CREATE TRIGGER avaliacao_liberacao_consistente
BEFORE INSERT ON avaliacoes_locais
FOR EACH ROW
WHEN NEW.liberacao_id IS NOT NULL AND NOT ${releaseMatches(true)}
BEGIN
  SELECT RAISE(ABORT, ${RELEASE_MISMATCH});
END;

-- An evaluation kept under a contingency id cannot lose its identity.
CREATE TRIGGER avaliacao_liberacao_consistente_update
BEFORE UPDATE OF corretor_id, servidor_url, disciplina_id, prova_envelope_id, id_prova_envelope,
  num_envelope, num_posicao, num_avaliador, liberacao_id ON avaliacoes_locais
FOR EACH ROW
WHEN (NEW.liberacao_id IS NOT NULL OR OLD.liberacao_id IS NOT NULL)
  AND (
    NOT ${releaseMatches(true)}
    OR (NEW.id_prova_envelope IS NULL AND substr(OLD.id_prova_envelope, 1, 13) = 'CONTINGENCIA:')
  )
BEGIN
  SELECT RAISE(ABORT, ${RELEASE_MISMATCH});
END;
`,
  },
  {
    version: 21,
    name: "021_alertas_questoes",
    sql: `
ALTER TABLE estruturas_questoes ADD COLUMN id_tipo_alerta INTEGER;
ALTER TABLE estruturas_questoes ADD COLUMN alerta_titulo TEXT;
ALTER TABLE estruturas_questoes ADD COLUMN alerta_msg TEXT;
`,
  },
  {
    version: 22,
    name: "022_representacao_online_auditada",
    sql: `
ALTER TABLE sessao_usuario ADD COLUMN representacao_id TEXT;
ALTER TABLE avaliacoes_locais ADD COLUMN representacao_id TEXT;
`,
  },
  {
    version: 23,
    name: "023_corpo_envio_idempotente",
    sql: `
ALTER TABLE avaliacoes_locais ADD COLUMN corpo_envio_json TEXT;

-- Retry times set without random spread are spread once over 0 to 14.999 s,
-- never earlier than they were.
UPDATE avaliacoes_locais
  SET proxima_tentativa_em = strftime(
    '%Y-%m-%dT%H:%M:%fZ',
    proxima_tentativa_em,
    '+' || ((abs(random()) % 15000) / 1000.0) || ' seconds'
  )
  WHERE status IN ('PENDENTE', 'ERRO')
    AND julianday(proxima_tentativa_em) > julianday('now');
`,
  },
  {
    version: 24,
    name: "024_publicacao_atendimento_especial",
    sql: `
ALTER TABLE atendimento_especial_provas ADD COLUMN publicado_em TEXT;
ALTER TABLE atendimento_especial_provas ADD COLUMN publicacao_erro TEXT;
ALTER TABLE atendimento_especial_provas ADD COLUMN disponivel_central INTEGER NOT NULL DEFAULT 1;
ALTER TABLE atendimento_especial_provas ADD COLUMN conflito_publicacao INTEGER NOT NULL DEFAULT 0;
`,
  },
  {
    version: 25,
    name: "025_modalidade_atendimento_especial",
    sql: `
ALTER TABLE atendimento_especial_provas ADD COLUMN modalidade TEXT
  CHECK (modalidade IN ('presencial', 'online'));
ALTER TABLE atendimento_especial_provas ADD COLUMN cod_avaliacao INTEGER;
ALTER TABLE atendimento_especial_provas ADD COLUMN nome_disciplina TEXT;

-- The grading mode comes from the case's cached copies of any owner, active
-- or not: online wins over in person.
UPDATE atendimento_especial_provas
  SET modalidade = CASE
    WHEN EXISTS (
      SELECT 1 FROM provas_cache pc
      WHERE pc.servidor_url = atendimento_especial_provas.servidor_url
        AND pc.cod_evento = atendimento_especial_provas.cod_evento
        AND pc.cod_disciplina = atendimento_especial_provas.cod_disciplina
        AND pc.id_prova_envelope = atendimento_especial_provas.id_prova_envelope
        AND pc.modalidade = 'online'
    ) THEN 'online'
    WHEN EXISTS (
      SELECT 1 FROM provas_cache pc
      WHERE pc.servidor_url = atendimento_especial_provas.servidor_url
        AND pc.cod_evento = atendimento_especial_provas.cod_evento
        AND pc.cod_disciplina = atendimento_especial_provas.cod_disciplina
        AND pc.id_prova_envelope = atendimento_especial_provas.id_prova_envelope
        AND pc.modalidade = 'presencial'
    ) THEN 'presencial'
    ELSE NULL
  END;

UPDATE atendimento_especial_provas
  SET cod_avaliacao = (
    SELECT d.cod_avaliacao FROM disciplinas d
    WHERE d.id = atendimento_especial_provas.disciplina_id
  )
  WHERE EXISTS (
    SELECT 1 FROM log_overrides_distribuicao l
    WHERE l.atendimento_id = atendimento_especial_provas.id
  );
`,
  },
  {
    version: 26,
    name: "026_consulta_especial_com_notas",
    sql: `
CREATE VIEW atendimentos_especiais_com_nota AS
  SELECT e.id AS id
  FROM atendimento_especial_provas e
  WHERE ${gradeEvidence("e")};

DROP TRIGGER bloquear_override_com_notas;

-- A case that the central service already concluded and published may be
-- mirrored as it stands.
CREATE TRIGGER bloquear_override_com_notas
AFTER INSERT ON atendimento_especial_provas
FOR EACH ROW
WHEN EXISTS (SELECT 1 FROM atendimentos_especiais_com_nota v WHERE v.id = NEW.id)
  AND NOT (
    NEW.status = 'CONCLUIDA'
    AND NEW.publicado_em IS NOT NULL
    AND NEW.concluido_em IS NULL
    AND NEW.operador_id IS NULL
  )
BEGIN
  SELECT RAISE(ABORT, ${GRADED_CASE});
END;

CREATE TRIGGER bloquear_reabertura_especial_com_notas
AFTER UPDATE OF status ON atendimento_especial_provas
FOR EACH ROW
WHEN OLD.status = 'CONCLUIDA'
  AND NEW.status = 'DESMEMBRADA_ESPECIAL'
  AND (
    OLD.concluido_em IS NOT NULL
    OR EXISTS (SELECT 1 FROM atendimentos_especiais_com_nota v WHERE v.id = NEW.id)
  )
BEGIN
  SELECT RAISE(ABORT, ${GRADED_CASE});
END;
`,
  },
  {
    version: 27,
    name: "027_recorrecao_especial",
    sql: `
CREATE TABLE recorrecoes_especiais (
  conclusao_id TEXT PRIMARY KEY,
  atendimento_id TEXT NOT NULL REFERENCES atendimento_especial_provas(id),
  servidor_url TEXT NOT NULL,
  operador_id TEXT NOT NULL,
  operador_real_id TEXT NOT NULL,
  representacao_id TEXT,
  autorizacao_id TEXT NOT NULL UNIQUE,
  versao_base TEXT NOT NULL,
  autorizacao_expira_em TEXT NOT NULL,
  avaliacao1_id TEXT NOT NULL UNIQUE,
  avaliacao2_id TEXT NOT NULL UNIQUE,
  estado TEXT NOT NULL DEFAULT 'PENDENTE',
  corpo_envio_json TEXT NOT NULL,
  recibos_json TEXT,
  ultimo_erro TEXT,
  criado_em TEXT NOT NULL,
  confirmado_em TEXT
);
CREATE INDEX idx_recorrecoes_especiais_atendimento ON recorrecoes_especiais(atendimento_id, criado_em);

CREATE TRIGGER preservar_bytes_recorrecao
BEFORE UPDATE OF corpo_envio_json ON recorrecoes_especiais
FOR EACH ROW
WHEN NEW.corpo_envio_json IS NOT OLD.corpo_envio_json
BEGIN
  SELECT RAISE(ABORT, 'O corpo da recorreção é imutável. Renove a autorização sem alterar a requisição.');
END;
`,
  },
];
