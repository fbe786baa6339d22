// Scheduled prompts: the page connects to the native scheduler, hands it its schedules, and is
// told through work notices when runs are waiting.
import { invokeCommand } from "../shared/invoke.js";
import { logWarn } from "../shared/logger.js";
import { eventListen, hasInvoke } from "../shared/shell.js";

const WORK_EVENT = "schedules:work_available";

function start() {
  const workListeners = new Set();
  let registration = null;

  function onWork(event) {
    const payload = event && event.payload;
    if (!payload || typeof payload !== "object" || typeof payload.connectionId !== "string") return;
    // Every listener gets every notice; one that throws does not keep it from the others.
    for (const listener of [...workListeners]) {
      try {
        listener({ connectionId: payload.connectionId });
      } catch (error) {
        logWarn("[OvraSchedules] work listener failed", error);
      }
    }
  }

  // One registration for the document; a failed one is forgotten so the next connect retries.
  function ensureWorkListener() {
    if (!registration) {
      const listen = eventListen();
      if (!listen) return Promise.reject(new Error("Ovra desktop event interface is not available"));
      registration = new Promise((done) => done(listen(WORK_EVENT, onWork))).catch((error) => {
        registration = null;
        throw error;
      });
    }
    return registration;
  }

  window.OvraSchedules = {
    async connect(input) {
      await ensureWorkListener();
      return invokeCommand("schedule_connect", input);
    },
    async replaceSchedules({ connectionId, schedules }) {
      return invokeCommand("schedule_replace", {
        connectionId,
        schedules: (Array.isArray(schedules) ? schedules : []).map((schedule) => ({
          id: schedule.id,
          timing_revision: schedule.timingRevision,
          enabled: schedule.enabled,
          timing: schedule.timing,
          missed_run_policy: schedule.missedRunPolicy,
        })),
      });
    },
    async runNow(input) {
      return invokeCommand("schedule_run_now", input);
    },
    async getPendingRuns(input) {
      return invokeCommand("schedule_pending", input);
    },
    async getUnsettledRuns(input) {
      return invokeCommand("schedule_unsettled", input);
    },
    async reportRunStatus(input) {
      return invokeCommand("schedule_report_status", input);
    },
    onWorkAvailable(callback) {
      workListeners.add(callback);
      return () => workListeners.delete(callback);
    },
  };
}

if (window === window.top && hasInvoke()) start();
