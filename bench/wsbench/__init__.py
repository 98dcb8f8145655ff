"""The comparison bench of the service against peers doing its job (bench/run.sh)."""
