"""Checks deploy/k8s/job.yaml: valid YAML holding one Indexed Job whose pods all run at once and
take their bucket and client label from JOB_COMPLETION_INDEX."""
import shutil
import subprocess
import sys

try:
    import yaml
except ImportError:
    sys.exit("check_k8s_job: PyYAML is missing (Debian package python3-yaml)")


def fail(message):
    sys.exit("check_k8s_job: " + message)


def main(path):
    try:
        with open(path, encoding="utf-8") as f:
            documents = [d for d in yaml.safe_load_all(f) if d is not None]
    except yaml.YAMLError as e:
        fail(f"{path} is not valid YAML: {e}")
    if len(documents) != 1:
        fail(f"{path} holds {len(documents)} documents, not one Job")
    job = documents[0]
    if job.get("apiVersion") != "batch/v1" or job.get("kind") != "Job":
        fail(f"{path} is {job.get('apiVersion')} {job.get('kind')}, not batch/v1 Job")
    # Kubernetes keeps a Job's settings, and its pod template's, under a fixed key of its format.
    job_settings = job["spec"]
    if job_settings.get("completionMode") != "Indexed":
        fail("completionMode is not Indexed")
    completions = job_settings.get("completions")
    parallelism = job_settings.get("parallelism")
    if not isinstance(completions, int) or completions < 1 or completions != parallelism:
        fail(f"completions ({completions}) and parallelism ({parallelism}) must be one N >= 1")
    pod = job_settings["template"]["spec"]
    if pod.get("restartPolicy") not in ("Never", "OnFailure"):
        fail("a Job's pods need restartPolicy Never or OnFailure")
    containers = pod.get("containers") or []
    if len(containers) != 1:
        fail("one container expected")
    script = " ".join(containers[0].get("command", []) + containers[0].get("args", []))
    for needed in ('-b "bench-$JOB_COMPLETION_INDEX"',
                   'KORVANE_BENCH_CLIENT="client-$JOB_COMPLETION_INDEX"',
                   "KORVANE_BENCH_RESULTS=", "korvane-bench "):
        if needed not in script:
            fail(f"the container's command lacks {needed}")
    # The pod's script is plain sh; shellcheck it where the checker is installed.
    if shutil.which("shellcheck"):
        checked = subprocess.run(["shellcheck", "-s", "sh", "-"], input=containers[0]["args"][0],
                                 text=True, capture_output=True, check=False)
        if checked.returncode != 0:
            fail("the container's script fails shellcheck:\n" + checked.stdout)
    names = {e["name"] for e in containers[0].get("env", [])}
    for needed in ("S3_URL", "S3_ACCESS_KEY", "S3_SECRET_KEY"):
        if needed not in names:
            fail(f"the container's environment lacks {needed}")


if __name__ == "__main__":
    main(sys.argv[1])
