// The emergency export as the web client starts it. Guarantees: the checks
// run in a fixed order and the first failure throws before anything native is
// called; the update client's busy operation "export" is held exactly while
// the native command runs and released however it settles; the password goes
// to the native core as typed (never trimmed).
import { invoke, isDesktopRuntime } from "../bridge/core";
import { registerBusyOperation } from "../update";

export const EXPORT_COMMAND = "export_emergency_database";
export const CREDENTIALS_REQUIRED = "Informe CPF e senha de Administrador ou Suporte de Informática.";
export const DESTINATION_REQUIRED = "Caminho de destino não informado.";
export const NO_DATABASE = "Banco de dados local não está conectado.";
export const DESKTOP_REQUIRED = "A exportação de emergência exige o aplicativo desktop nativo da estação.";

export interface EmergencyExportRequest {
  destinationPath: string;
  supervisorCredentials?: { login: string; senha: string } | null;
}

/** The receipt the native export answers (also written beside the output file). */
export interface EmergencyExportResult {
  success: boolean;
  exportTimestamp: string;
  destinationPath: string;
  supervisor: { id: string; login: string; nome: string; perfil: string };
  integrityCheck: { ok: boolean; status: string; details: string };
  foreignKeyCheck: string;
  sha256: string;
  avaliacoesLocais: number;
  stats: { totalRegistros: number; [key: string]: unknown };
  message: string;
}

export interface MediaStatus {
  isLiveUsbPortable: boolean;
  configPath?: string;
  description: string;
}

const PORTABLE_DESCRIPTION =
  "Ambiente Portátil LiveUSB Ativo: Operando com dados e catálogos locais da mídia removível.";
const INSTALLED_DESCRIPTION = "Ambiente Padrão Instalado: Operando no diretório do usuário local.";

/** Whether the configuration lives on removable media, judged by its source label. */
export function describeMediaStatus(configSource?: string | null): MediaStatus {
  const portable = typeof configSource === "string" && configSource.includes("portátil");
  const status: MediaStatus = {
    isLiveUsbPortable: portable,
    description: portable ? PORTABLE_DESCRIPTION : INSTALLED_DESCRIPTION,
  };
  if (typeof configSource === "string") status.configPath = configSource;
  return status;
}

/** Runs the native export; rejects with an Error whose message is the text to show. */
export async function runEmergencyExport(request: EmergencyExportRequest): Promise<EmergencyExportResult> {
  const credentials = request.supervisorCredentials;
  if (!credentials || (credentials.login ?? "").trim() === "" || !credentials.senha) {
    throw new Error(CREDENTIALS_REQUIRED);
  }
  const destination = (request.destinationPath ?? "").trim();
  if (destination === "") throw new Error(DESTINATION_REQUIRED);
  if (!isDesktopRuntime()) throw new Error(DESKTOP_REQUIRED);

  const release = registerBusyOperation("export");
  try {
    return await invoke<EmergencyExportResult>(EXPORT_COMMAND, {
      destinationPath: destination,
      cpf: credentials.login.trim(),
      senha: credentials.senha,
    });
  } catch (failure) {
    throw failure instanceof Error ? failure : new Error(String(failure));
  } finally {
    release();
  }
}
